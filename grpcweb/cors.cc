#include "grpcweb/cors.h"

#include "absl/strings/ascii.h"
#include "grpcweb/codec.h"

namespace grpcweb {
namespace {

std::string UpperCase(std::string_view text) {
  std::string out(text);
  absl::AsciiStrToUpper(&out);
  return out;
}

// Pieces of `text` between any of the characters in `separators`, empty pieces included.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool IsAllowedMethod(std::string_view method) {
  std::string upper = UpperCase(method);
  return upper == "GET" || upper == "POST" || upper == "HEAD" || upper == "OPTIONS";
}

// "scheme://host[:port]" with a scheme of http or https and a host of this machine.
bool IsLocalPage(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    for (char c : port.substr(1)) {
      if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string AllowedHeaderNames(std::string_view request_headers) {
  std::string joined;
  for (std::string_view piece : Split(request_headers, ", ")) {
    std::string name;
    bool upper = true;
    for (char c : piece) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!absl::ascii_isalnum(u) && c != '-' && c != '_') continue;
      name.push_back(upper ? absl::ascii_toupper(u) : absl::ascii_tolower(u));
      upper = c == '-' || c == '_';
    }
    if (name.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

HeaderFieldList PreflightHeaders(std::optional<std::string_view> origin,
                                 std::string_view request_method,
                                 std::string_view request_headers) {
  HeaderFieldList fields = {{"Vary", "Origin"},
                            {"Vary", "Access-Control-Request-Method"},
                            {"Vary", "Access-Control-Request-Headers"}};
  if (!origin || !IsAllowedMethod(request_method)) return fields;
  fields.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  fields.emplace_back("Access-Control-Allow-Methods", UpperCase(request_method));
  if (std::string names = AllowedHeaderNames(request_headers); !names.empty()) {
    fields.emplace_back("Access-Control-Allow-Headers", std::move(names));
  }
  fields.emplace_back("Access-Control-Allow-Credentials", "true");
  fields.emplace_back("Access-Control-Max-Age", std::to_string(kCorsMaxAgeSeconds));
  return fields;
}

HeaderFieldList ActualRequestCorsHeaders(std::optional<std::string_view> origin,
                                         std::string_view method) {
  HeaderFieldList fields = {{"Vary", "Origin"}};
  if (!origin || !IsAllowedMethod(method)) return fields;
  fields.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  fields.emplace_back("Access-Control-Allow-Credentials", "true");
  return fields;
}

OriginPolicy OriginPolicy::FromSetting(const char* setting) {
  OriginPolicy policy;
  if (setting == nullptr || std::string_view(setting).empty()) {
    policy.local_pages_ = true;
    return policy;
  }
  for (std::string_view entry : Split(setting, ",")) {
    entry = TrimOptionalWhitespace(entry);
    if (entry == "*") policy.allow_all_ = true;
    if (!entry.empty()) policy.origins_.emplace_back(entry);
  }
  return policy;
}

OriginPolicy OriginPolicy::AllowAll() {
  OriginPolicy policy;
  policy.allow_all_ = true;
  return policy;
}

bool OriginPolicy::Allows(std::string_view origin) const {
  if (allow_all_) return true;
  if (local_pages_ && IsLocalPage(origin)) return true;
  for (const std::string& allowed : origins_) {
    if (allowed == origin) return true;
  }
  return false;
}

bool OriginPolicy::AllowsOnlyAsLocalPage(std::string_view origin) const {
  return !allow_all_ && local_pages_ && IsLocalPage(origin);
}

}  // namespace grpcweb

#include "grpcweb/cors.h"

#include <charconv>

#include "absl/strings/ascii.h"
#include "grpcweb/http_message.h"

namespace grpcweb {
namespace {

std::string UpperCase(std::string_view text) {
  std::string out(text);
  absl::AsciiStrToUpper(&out);
  return out;
}

// Pieces of `text` between any of the characters in `separators`, empty pieces included.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  // The pieces are views into `text`, so they must not outlive it. Each separator character cuts
  // on its own: "a, b" split at ", " gives "a", "" and "b", and an empty text gives one empty
  // piece.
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
  // Case is ignored, so "post" passes, and PreflightHeaders then answers with "POST".
  std::string upper = UpperCase(method);
  return upper == "GET" || upper == "POST" || upper == "HEAD" || upper == "OPTIONS";
}

// "scheme://host[:port]" with a scheme of http or https and a host of this machine.
bool IsLocalPage(std::string_view origin) {
  absl::StatusOr<Origin> parsed = ParseOrigin(origin);
  return parsed.ok() &&
         (parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "[::1]");
}

absl::Status NotAnOrigin(std::string_view text, std::string_view why) {
  return absl::InvalidArgumentError(
      "\"" + std::string(text) + "\" is not an origin as a browser sends it: " + std::string(why));
}

bool ParseNumber(std::string_view digits, int& number) {
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return error == std::errc() && end == digits.data() + digits.size();
}

bool IsHostCharacter(char c) {
  return absl::ascii_islower(static_cast<unsigned char>(c)) ||
         absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

}  // namespace

bool Origin::IsLoopback() const {
  if (host == "localhost" || host == "[::1]") return true;
  std::vector<std::string_view> parts = Split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (std::string_view part : parts) {
    int number = 0;
    if (part.empty() || part.size() > 3 || !ParseNumber(part, number) || number > 255) {
      return false;
    }
  }
  return true;
}

absl::StatusOr<Origin> ParseOrigin(std::string_view text) {
  Origin origin;
  std::string_view rest;
  if (text.starts_with("http://")) {
    origin.scheme = "http";
    origin.port = 80;
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    origin.scheme = "https";
    origin.port = 443;
    rest = text.substr(8);
  } else {
    return NotAnOrigin(text, "it must begin with http:// or https://");
  }
  size_t host_end = 0;
  if (rest.starts_with("[")) {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos)
      return NotAnOrigin(text, "its IPv6 address has no \"]\"");
    ++host_end;
    for (char c : rest.substr(1, host_end - 2)) {
      if (!absl::ascii_isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return NotAnOrigin(
            text, "its IPv6 address holds other characters than hex digits, \":\" and \".\"");
      }
    }
  } else {
    while (host_end < rest.size() && IsHostCharacter(rest[host_end])) ++host_end;
  }
  origin.host = std::string(rest.substr(0, host_end));
  std::string_view after = rest.substr(host_end);
  if (!after.empty() && absl::ascii_isupper(static_cast<unsigned char>(after.front()))) {
    return NotAnOrigin(text, "browsers write the host in lower case");
  }
  if (origin.host.empty() || origin.host == "[]") return NotAnOrigin(text, "it names no host");
  if (after.starts_with(":")) {
    std::string_view digits = after.substr(1);
    size_t end = 0;
    while (end < digits.size() && absl::ascii_isdigit(static_cast<unsigned char>(digits[end]))) {
      ++end;
    }
    int port = 0;
    if (end == 0 || end > 5 || !ParseNumber(digits.substr(0, end), port) || port > 65535) {
      return NotAnOrigin(text, "its port must be a number from 0 to 65535");
    }
    if (port == origin.port) {
      return NotAnOrigin(text, "browsers leave out the default port " + std::to_string(port) +
                                   " of " + origin.scheme);
    }
    origin.port = port;
    after = digits.substr(end);
  }
  if (after.starts_with("/")) {
    return NotAnOrigin(text, "an origin has no path, not even \"/\"");
  }
  if (!after.empty()) {
    return NotAnOrigin(text, "\"" + std::string(after) + "\" after the host is not a port");
  }
  return origin;
}

std::string AllowedHeaderNames(std::string_view request_headers) {
  std::string joined;
  // Example: "x-grpc-web,content-type" becomes "X-Grpc-Web, Content-Type". The empty piece between
  // a comma and a space yields no name and is skipped below.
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

grpcwire::Fields PreflightHeaders(std::optional<std::string_view> origin,
                                  std::string_view request_method,
                                  std::string_view request_headers) {
  grpcwire::Fields fields = {{"Vary", "Origin"},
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

grpcwire::Fields ActualRequestCorsHeaders(std::optional<std::string_view> origin,
                                          std::string_view method) {
  grpcwire::Fields fields = {{"Vary", "Origin"}};
  if (!origin || !IsAllowedMethod(method)) return fields;
  fields.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  fields.emplace_back("Access-Control-Allow-Credentials", "true");
  return fields;
}

OriginPolicy OriginPolicy::FromSetting(const char* setting) {
  OriginPolicy policy;
  // The null test must come first, since a string_view can't be built from a null pointer.
  if (setting == nullptr || std::string_view(setting).empty()) {
    policy.local_pages_ = true;
    return policy;
  }
  for (std::string_view entry : Split(setting, ",")) {
    entry = TrimOptionalWhitespace(entry);
    // One "*" among other entries opens the policy to every origin. A setting with only commas or
    // blanks allows none, as local_pages_ stays false.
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

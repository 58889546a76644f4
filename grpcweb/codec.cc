#include "grpcweb/codec.h"

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "grpcweb/http_message.h"
#include "grpcwire/framing.h"
#include "grpcwire/metadata.h"
#include "grpcwire/status.h"
#include "grpcwire/timeout.h"

namespace grpcweb {
namespace {

constexpr std::string_view kGrpcContentType = "application/grpc";
constexpr std::string_view kGrpcWebContentType = "application/grpc-web";
constexpr std::string_view kGrpcWebTextContentType = "application/grpc-web-text";
// The flag byte of a trailer frame. Request messages and FramePrefix use 0 there, so the first
// byte alone tells a trailer frame from a message.
constexpr unsigned char kTrailerFlag = 0x80;

// CR, LF or NUL inside a value would break the line structure of a header block, so HeaderFields
// drops a field that fails this test.
bool IsLegalFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> CallDeadline(
    const CallRequest& request, std::chrono::steady_clock::time_point start) {
  constexpr auto kLongestDeadline = std::chrono::hours(24 * 365 * 100);
  // The limit is checked before the addition, so the sum stays within the clock's range even for
  // the saturated value that ParseTimeout can return.
  if (!request.timeout || *request.timeout >= kLongestDeadline) return std::nullopt;
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*request.timeout);
}

absl::StatusOr<CallRequest> MakeCallRequest(std::string_view http_method, std::string_view path,
                                            const grpcwire::Fields& headers) {
  if (http_method != "POST") return absl::InvalidArgumentError("invalid gRPC request method");

  CallRequest request;
  request.method = std::string(path);

  const std::string* content_type = FindHeaderValue(headers, "content-type");
  std::string rewritten = content_type ? *content_type : std::string();
  request.text_form = rewritten.starts_with(kGrpcWebTextContentType);
  std::string_view web_form = request.text_form ? kGrpcWebTextContentType : kGrpcWebContentType;
  if (size_t at = rewritten.find(web_form); at != std::string::npos) {
    rewritten.replace(at, web_form.size(), kGrpcContentType);
  }
  bool grpc_type =
      rewritten.starts_with(kGrpcContentType) &&
      (rewritten.size() == kGrpcContentType.size() || rewritten[kGrpcContentType.size()] == '+' ||
       rewritten[kGrpcContentType.size()] == ';');
  if (!grpc_type) {
    return absl::InvalidArgumentError("invalid gRPC request content-type " + Quote(rewritten));
  }
  request.content_type = rewritten;

  if (const std::string* timeout = FindHeaderValue(headers, "grpc-timeout")) {
    auto parsed = grpcwire::ParseGrpcTimeout(*timeout);
    if (!parsed.ok()) return parsed.status();
    request.timeout = *parsed;
  }

  const std::string* authority = nullptr;
  for (const auto& [name, value] : headers) {
    std::string lower = absl::AsciiStrToLower(name);
    if (lower == "host") {
      if (authority == nullptr) authority = &value;
      continue;
    }
    // Message framing of the HTTP/1.1 request, not metadata of the call.
    if (lower == "content-length" || lower == "transfer-encoding") continue;
    if (grpcwire::IsReservedName(lower)) continue;
    if (grpcwire::IsBinaryName(lower)) {
      auto decoded = grpcwire::Base64DecodeLoose(value);
      if (!decoded.ok()) {
        return absl::InvalidArgumentError("malformed binary metadata " + Quote(value) +
                                          " in header " + Quote(lower));
      }
      request.metadata.emplace(std::move(lower), std::move(*decoded));
    } else {
      request.metadata.emplace(std::move(lower), value);
    }
  }
  request.metadata.emplace("content-type", rewritten);
  if (authority != nullptr && !authority->empty()) {
    request.metadata.emplace(":authority", *authority);
  }
  return request;
}

absl::Status Base64StreamDecoder::Feed(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c != '\r' && c != '\n') pending_.push_back(c);
  }
  // Whole quanta are decoded in runs, each ending where a padded quantum ends one piece
  // of the body: padding is legal only there, which the loose decoder checks.
  const size_t whole = pending_.size() / 4 * 4;
  size_t start = 0;
  while (start < whole) {
    size_t end = start + 4;
    while (end < whole && pending_[end - 1] != '=') end += 4;
    absl::StatusOr<std::string> decoded =
        grpcwire::Base64DecodeLoose(std::string_view(pending_).substr(start, end - start));
    if (!decoded.ok()) return absl::InvalidArgumentError("illegal base64 data in request body");
    out += *decoded;
    start = end;
  }
  pending_.erase(0, whole);
  return absl::OkStatus();
}

absl::Status Base64StreamDecoder::Finish() const {
  if (!pending_.empty()) return absl::InvalidArgumentError("request body ends inside base64 data");
  return absl::OkStatus();
}

std::string HeaderBlock(const grpcwire::Fields& fields, bool lower_case_names) {
  std::vector<std::pair<std::string, const std::string*>> lines;
  lines.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    lines.emplace_back(lower_case_names ? absl::AsciiStrToLower(name) : name, &value);
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string block;
  for (const auto& [name, value] : lines) {
    block.append(name).append(": ").append(*value).append("\r\n");
  }
  return block;
}

grpcwire::Fields HeaderFields(const grpcwire::Metadata& metadata) {
  grpcwire::Fields fields;
  for (const auto& [name, value] : metadata) {
    std::string lower = absl::AsciiStrToLower(name);
    if (grpcwire::IsReservedName(lower) || lower == "content-length" ||
        lower == "transfer-encoding" || lower == "connection" || !IsToken(lower)) {
      continue;
    }
    std::string encoded =
        grpcwire::IsBinaryName(lower) ? grpcwire::Base64Encode(value, false) : value;
    if (!IsLegalFieldValue(encoded)) continue;
    fields.emplace_back(CanonicalHeaderName(lower), std::move(encoded));
  }
  return fields;
}

grpcwire::Fields TrailerFields(const grpcwire::CallStatus& status) {
  grpcwire::Fields fields = grpcwire::StatusFields(status);
  for (auto& [name, value] : HeaderFields(status.trailers)) {
    fields.emplace_back(absl::AsciiStrToLower(name), std::move(value));
  }
  return fields;
}

std::string TrailerFrameFromFields(const grpcwire::Fields& fields) {
  std::string block = HeaderBlock(fields, true);
  std::string frame = grpcwire::FramePrefix(block.size());
  frame[0] = static_cast<char>(kTrailerFlag);
  frame += block;
  return frame;
}

std::string TrailerFrame(const grpcwire::CallStatus& status) {
  return TrailerFrameFromFields(TrailerFields(status));
}

}  // namespace grpcweb

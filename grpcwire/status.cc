#include "grpcwire/status.h"

#include <charconv>

#include "absl/strings/ascii.h"

namespace grpcwire {

std::string PercentEncodeGrpcMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PercentDecodeGrpcMessage(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = absl::ascii_tolower(static_cast<unsigned char>(c));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Fields StatusFields(const CallStatus& status) {
  Fields fields;
  fields.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) {
    fields.emplace_back("grpc-message", PercentEncodeGrpcMessage(status.message));
  }
  if (!status.details.empty()) {
    fields.emplace_back("grpc-status-details-bin", Base64Encode(status.details, false));
  }
  return fields;
}

std::optional<CallStatus> StatusFromTrailers(const Fields& trailers) {
  CallStatus status;
  bool has_status = false;
  for (const auto& [name, value] : trailers) {
    if (name == "grpc-status") {
      int code = -1;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), code);
      has_status = true;
      // A code beyond gRPC's sixteen passes as it came: a caller may know codes this
      // daemon does not. Only text that is no code at all becomes UNKNOWN.
      bool number = error == std::errc() && end == value.data() + value.size() && code >= 0;
      status.code = number ? static_cast<absl::StatusCode>(code) : absl::StatusCode::kUnknown;
    } else if (name == "grpc-message") {
      status.message = PercentDecodeGrpcMessage(value);
    } else if (name == "grpc-status-details-bin") {
      absl::StatusOr<std::string> details = Base64DecodeLoose(value);
      if (details.ok()) status.details = std::move(*details);
    }
  }
  if (!has_status) return std::nullopt;
  status.trailers = MetadataFromFields(trailers);
  return status;
}

absl::StatusCode CodeOfHttpStatus(int http_status) {
  switch (http_status) {
    case 400:
      return absl::StatusCode::kInternal;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 403:
      return absl::StatusCode::kPermissionDenied;
    case 404:
      return absl::StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return absl::StatusCode::kUnavailable;
    default:
      return absl::StatusCode::kUnknown;
  }
}

}  // namespace grpcwire

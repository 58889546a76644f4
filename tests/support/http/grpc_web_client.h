// gRPC-Web calls for the daemon's integration tests, over the shared HTTP test client:
// one call per connection, the answer split into messages and a final status (from the
// trailer frame, or from the headers for a status-only answer).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http/http_client.h"

namespace orbel_test {

struct GrpcWebAnswer {
  HttpResponse http;
  std::vector<std::string> messages;
  std::optional<int> grpc_status;
  std::string grpc_message;  // percent-decoded
};

// The "name: value" lines of a trailer frame, for one name (lower case).
inline std::optional<std::string> TrailerValue(const std::string& block, const std::string& name) {
  size_t line_start = 0;
  while (line_start < block.size()) {
    size_t line_end = block.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = block.size();
    std::string line = block.substr(line_start, line_end - line_start);
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    line_start = line_end + 2;
  }
  return std::nullopt;
}

inline GrpcWebAnswer ParseGrpcWeb(HttpResponse http) {
  GrpcWebAnswer answer;
  std::optional<std::string> status, message;
  auto frames = orbel_test::ParseGrpcFrames(http.body);
  if (frames.ok()) {
    for (const orbel_test::GrpcFrameView& frame : *frames) {
      if (frame.flag & 0x80) {
        status = TrailerValue(frame.bytes, "grpc-status");
        message = TrailerValue(frame.bytes, "grpc-message");
      } else {
        answer.messages.push_back(frame.bytes);
      }
    }
  }
  if (!status && http.Has("grpc-status")) {
    status = http.Header("grpc-status");
    message = http.Header("grpc-message");
  }
  if (status) answer.grpc_status = std::atoi(status->c_str());
  answer.grpc_message = PercentDecode(message.value_or(""));
  answer.http = std::move(http);
  return answer;
}

// One request on a new connection; an empty response (status 0) when none came.
inline HttpResponse Exchange(int port, const std::string& method, const std::string& target,
                             const Fields& headers = {}, const std::string& body = "") {
  orbel_test::HttpClient client(static_cast<uint16_t>(port));
  absl::StatusOr<HttpResponse> response = client.RoundTrip(method, target, headers, body);
  return response.ok() ? *response : HttpResponse{};
}

// A gRPC-Web call (binary form) with the given request messages and extra headers, on
// `client`'s connection.
inline GrpcWebAnswer GrpcWebCallOn(HttpClient& client, const std::string& path,
                                   const std::vector<std::string>& messages,
                                   const Fields& extra_headers = {}) {
  std::string body;
  for (const std::string& message : messages) body += orbel_test::GrpcFrame(message);
  Fields headers = {{"Content-Type", "application/grpc-web+proto"}, {"X-Grpc-Web", "1"}};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  absl::StatusOr<HttpResponse> response = client.RoundTrip("POST", path, headers, body);
  return ParseGrpcWeb(response.ok() ? *response : HttpResponse{});
}

// The same on a new connection.
inline GrpcWebAnswer GrpcWebCall(int port, const std::string& path,
                                 const std::vector<std::string>& messages,
                                 const Fields& extra_headers = {}) {
  HttpClient client(static_cast<uint16_t>(port));
  return GrpcWebCallOn(client, path, messages, extra_headers);
}

}  // namespace orbel_test

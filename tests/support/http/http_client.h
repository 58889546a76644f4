// A small HTTP/1.1 client for tests: one TCP connection to 127.0.0.1, requests written as
// given (raw bytes when a test needs a malformed or oversized request), responses read
// whole or piece by piece as they arrive. Every wait is bounded, so a broken server fails a
// test instead of hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace orbel_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b);
// The first value of header `name` in `fields`, or empty.
std::string FirstValue(const Fields& fields, std::string_view name);

struct HttpResponse {
  int status = 0;
  Fields headers;    // in the order received
  std::string body;  // decoded from chunked transfer encoding
  bool complete = false;

  // The first value of a header (any letter case), or empty.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to 127.0.0.1:port; check connected().
  explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Connects the IPv4 TCP socket `socket_fd` (not yet connected; the client takes it) to
  // 127.0.0.1:port: a socket made by another user makes that user the caller.
  HttpClient(int socket_fd, uint16_t port,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool connected() const { return connected_; }
  // The client's own address as host:port, as the server sees it.
  std::string local_address() const;

  absl::Status SendRaw(std::string_view bytes);
  // Half-closes the connection: the server reads the end of the request bytes.
  void EndSending();
  // A request with a Content-Length body; Host is added unless given.
  absl::Status Send(std::string_view method, std::string_view target, const Fields& headers,
                    std::string_view body = {});

  // Reads the next response's status line and headers.
  absl::StatusOr<HttpResponse> ReadHeader();
  // Reads body bytes until `response.body` holds at least `size` bytes or the body ends.
  absl::Status ReadBodyAtLeast(HttpResponse& response, size_t size);
  absl::Status ReadBodyToEnd(HttpResponse& response);
  absl::StatusOr<HttpResponse> ReadResponse();
  absl::StatusOr<HttpResponse> RoundTrip(std::string_view method, std::string_view target,
                                         const Fields& headers, std::string_view body = {});

  // True when the server closes the connection (or it breaks) within `wait`.
  bool WaitForClose(std::chrono::milliseconds wait);
  // True when nothing arrives from the server within `wait` (the connection stays open).
  bool QuietFor(std::chrono::milliseconds wait);
  void Close();

 private:
  // Runs the pending asynchronous operation until it completes or `timeout` passes.
  bool RunFor(std::chrono::milliseconds timeout);

  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  std::chrono::milliseconds timeout_;
  bool connected_ = false;
};

// gRPC-Web body framing, written here independently of the server's codecs.
// A 5-byte prefix claiming `size` bytes, whatever follows it.
std::string GrpcPrefix(uint8_t flag, uint32_t size);
std::string GrpcFrame(std::string_view message, uint8_t flag = 0);
struct GrpcFrameView {
  uint8_t flag = 0;
  std::string bytes;
};
// Splits a body into frames; fails on a truncated frame.
absl::StatusOr<std::vector<GrpcFrameView>> ParseGrpcFrames(std::string_view body);

// A text-form body: separately padded base64 pieces, decoded one quantum at a time; fails
// on bytes that are not base64.
absl::StatusOr<std::string> DecodeTextBody(std::string_view text);
// grpc-message's percent-encoding undone.
std::string PercentDecode(std::string_view text);

// A listening TCP socket on 127.0.0.1 with a port the kernel chose.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
};
absl::StatusOr<Listener> ListenOnLoopback();

}  // namespace orbel_test

#include "tests/support/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "absl/strings/escaping.h"

namespace orbel_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A missing field and an empty one both give an empty string; HttpResponse::Has tells them apart.
std::string FirstValue(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (SameName(key, name)) return value;
  }
  return {};
}

std::string HttpResponse::Header(std::string_view name) const { return FirstValue(headers, name); }

std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) values.push_back(value);
  }
  return values;
}

bool HttpResponse::Has(std::string_view name) const { return !Values(name).empty(); }

HttpClient::HttpClient(uint16_t port, std::chrono::milliseconds timeout)
    : socket_(io_context_), timeout_(timeout) {
  // A refused connection does not throw; it is only noted in connected_.
  boost::system::error_code ec;
  socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  connected_ = !ec;
}

HttpClient::HttpClient(int socket_fd, uint16_t port, std::chrono::milliseconds timeout)
    : socket_(io_context_), timeout_(timeout) {
  boost::system::error_code ec;
  socket_.assign(tcp::v4(), socket_fd, ec);
  if (!ec) socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  connected_ = !ec;
}

std::string HttpClient::local_address() const {
  boost::system::error_code ec;
  tcp::endpoint endpoint = socket_.local_endpoint(ec);
  if (ec) return {};
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Runs the operation just started and returns true if it finished in time, whatever its result;
// the caller checks the error code its handler stored.
bool HttpClient::RunFor(std::chrono::milliseconds timeout) {
  // A context that ran out of work stays stopped, and run_for would return at once without this
  // restart.
  io_context_.restart();
  io_context_.run_for(timeout);
  if (io_context_.stopped()) return true;
  boost::system::error_code ignored;
  // After a timeout the operation is cancelled and the context run again until the aborted handler
  // has been called. The handlers write to local variables of the calling method, so none may
  // still be pending when that method returns.
  socket_.cancel(ignored);
  io_context_.restart();
  io_context_.run();
  return false;
}

absl::Status HttpClient::SendRaw(std::string_view bytes) {
  boost::system::error_code result;
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                    [&](boost::system::error_code ec, size_t) { result = ec; });
  if (!RunFor(timeout_)) return absl::DeadlineExceededError("write timed out");
  if (result) return absl::UnavailableError("write: " + result.message());
  return absl::OkStatus();
}

absl::Status HttpClient::Send(std::string_view method, std::string_view target,
                              const Fields& headers, std::string_view body) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || SameName(name, "Host");
    request.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host) request.append("Host: 127.0.0.1\r\n");
  // A POST states its length even when the body is empty, so the server knows that nothing
  // follows.
  if (!body.empty() || method == "POST") {
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  request.append("\r\n").append(body);
  return SendRaw(request);
}

absl::StatusOr<HttpResponse> HttpClient::ReadHeader() {
  // Each response gets a new parser, while buffer_ is kept because it may already hold the start
  // of the next response.
  parser_.emplace();
  // Lifts the library's default limit on body size; the header may take up to 1 MiB.
  parser_->body_limit(boost::none);
  parser_->header_limit(1 << 20);
  boost::system::error_code result;
  http::async_read_header(socket_, buffer_, *parser_,
                          [&](boost::system::error_code ec, size_t) { result = ec; });
  if (!RunFor(timeout_)) return absl::DeadlineExceededError("no response header in time");
  if (result) return absl::UnavailableError("read header: " + result.message());
  HttpResponse response;
  const auto& message = parser_->get();
  response.status = message.result_int();
  for (const auto& field : message) {
    // Repeated fields stay separate entries in the order received, which Values relies on.
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Already true here for a response without a body, for example one with Content-Length 0.
  response.complete = parser_->is_done();
  return response;
}

// Appends to response.body until it holds at least `size` bytes in total or the message ends. The
// result may be longer, as a whole read is kept, or shorter when the message ends first;
// response.complete tells which.
absl::Status HttpClient::ReadBodyAtLeast(HttpResponse& response, size_t size) {
  if (!parser_) return absl::FailedPreconditionError("no response header read");
  while (response.body.size() < size && !parser_->is_done()) {
    boost::system::error_code result;
    http::async_read_some(socket_, buffer_, *parser_,
                          [&](boost::system::error_code ec, size_t) { result = ec; });
    if (!RunFor(timeout_)) return absl::DeadlineExceededError("no body bytes in time");
    // Moved out before the error is checked, so a body that breaks off still leaves its received
    // part in `response`. Clearing the parser's copy keeps bytes from being appended twice.
    response.body += parser_->get().body();
    parser_->get().body().clear();
    if (result) return absl::UnavailableError("read body: " + result.message());
  }
  response.body += parser_->get().body();
  parser_->get().body().clear();
  response.complete = parser_->is_done();
  return absl::OkStatus();
}

absl::Status HttpClient::ReadBodyToEnd(HttpResponse& response) {
  // No body reaches npos in size, so the loop stops only at the end of the message, on an error or
  // on a timeout.
  return ReadBodyAtLeast(response, std::string::npos);
}

absl::StatusOr<HttpResponse> HttpClient::ReadResponse() {
  absl::StatusOr<HttpResponse> response = ReadHeader();
  if (!response.ok()) return response;
  if (absl::Status status = ReadBodyToEnd(*response); !status.ok()) return status;
  return response;
}

absl::StatusOr<HttpResponse> HttpClient::RoundTrip(std::string_view method, std::string_view target,
                                                   const Fields& headers, std::string_view body) {
  if (absl::Status status = Send(method, target, headers, body); !status.ok()) return status;
  return ReadResponse();
}

// Reads and discards whatever still arrives until the connection ends; any read error counts as a
// close. Use it only when the remaining response bytes no longer matter.
bool HttpClient::WaitForClose(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  char scratch[4096];
  // Bytes already buffered are the server's, not a close.
  buffer_.consume(buffer_.size());
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code result;
    socket_.async_read_some(asio::buffer(scratch),
                            [&](boost::system::error_code ec, size_t) { result = ec; });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The time left is recomputed for each read, so a server that keeps sending cannot stretch the
    // total wait.
    if (!RunFor(std::max(left, std::chrono::milliseconds(1)))) return false;
    if (result) return true;
  }
  return false;
}

// True only if neither data nor a close arrives within `wait`. Bytes already in buffer_ count as
// data.
bool HttpClient::QuietFor(std::chrono::milliseconds wait) {
  if (buffer_.size() > 0) return false;
  char scratch[1];
  boost::system::error_code result;
  size_t got = 0;
  socket_.async_read_some(asio::buffer(scratch), [&](boost::system::error_code ec, size_t n) {
    result = ec;
    got = n;
  });
  if (!RunFor(wait)) return true;  // nothing came, and the read was cancelled
  if (!result && got > 0)
    buffer_.commit(asio::buffer_copy(buffer_.prepare(got), asio::buffer(scratch, got)));
  return false;
}

void HttpClient::EndSending() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void HttpClient::Close() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

std::string GrpcPrefix(uint8_t flag, uint32_t size) {
  std::string prefix(1, static_cast<char>(flag));
  // Writes the size with the highest byte first: 300 becomes 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) prefix.push_back(static_cast<char>(size >> shift));
  return prefix;
}

std::string GrpcFrame(std::string_view message, uint8_t flag) {
  return GrpcPrefix(flag, static_cast<uint32_t>(message.size())) + std::string(message);
}

absl::StatusOr<std::string> DecodeTextBody(std::string_view text) {
  std::string out;
  // Each group of four characters is decoded by itself, so padding may occur in the middle where
  // separately encoded pieces were joined: "QQ==Qg==" gives "AB".
  for (size_t at = 0; at < text.size(); at += 4) {
    std::string bytes;
    std::string_view quantum = text.substr(at, 4);
    if (!absl::Base64Unescape(absl::string_view(quantum.data(), quantum.size()), &bytes)) {
      return absl::DataLossError("not base64 at byte " + std::to_string(at));
    }
    out += bytes;
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    // Both digits must be present: "%41" becomes "A", while the final "%" of "100%" and a cut-off
    // "%4" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::sscanf(std::string(text.substr(i + 1, 2)).c_str(), "%2x", &value) == 1) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Either the whole body splits into frames or the result is an error, without the frames found
// before it. An empty body gives an empty list, and a frame of size 0 gives an entry with empty
// bytes.
absl::StatusOr<std::vector<GrpcFrameView>> ParseGrpcFrames(std::string_view body) {
  std::vector<GrpcFrameView> frames;
  while (!body.empty()) {
    if (body.size() < 5) return absl::DataLossError("truncated frame prefix");
    const auto* prefix = reinterpret_cast<const unsigned char*>(body.data());
    // Widened before shifting, because a byte of 128 or more shifted by 24 would not fit a signed
    // int. The prefix 0, 0, 0, 1, 44 has flag 0 and size 300.
    size_t size = (size_t{prefix[1]} << 24) | (size_t{prefix[2]} << 16) | (size_t{prefix[3]} << 8) |
                  size_t{prefix[4]};
    // Subtracting from the body size, known to be at least 5 here, avoids an addition that could
    // overflow.
    if (body.size() - 5 < size) return absl::DataLossError("truncated frame");
    frames.push_back(GrpcFrameView{prefix[0], std::string(body.substr(5, size))});
    body.remove_prefix(5 + size);
  }
  return frames;
}

absl::StatusOr<Listener> ListenOnLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    return absl::InternalError(std::string("listen: ") + std::strerror(error));
  }
  // The socket is passed on open and already listening, with the port the kernel chose.
  return Listener{fd, ntohs(address.sin_port)};
}

}  // namespace orbel_test

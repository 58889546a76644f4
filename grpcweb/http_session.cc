// The HTTP side of the front door, on Boost.Beast: reading a request's header block,
// sorting requests, the answers that are not calls, and CORS. Every connection runs on its
// I/O thread; nothing here blocks, and no exception leaves a completion handler.
#include "grpcweb/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>

#include "absl/strings/ascii.h"
#include "grpcweb/codec.h"
#include "grpcweb/cors.h"
#include "grpcweb/limits.h"
#include "grpcweb/log_line.h"
#include "grpcweb/web_call.h"
#include "grpcweb/websocket_session.h"
#include "grpcwire/orbel_keys.h"

namespace grpcweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
// Only the preface's first line is compared, which is enough to tell it from an ordinary request
// line.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";
}  // namespace

HttpSession::HttpSession(tcp::socket socket, ServerShared& shared, std::string peer,
                         std::shared_ptr<grpcwire::ConnectionMemo> memo)
    : HttpConnection(std::move(socket), std::move(peer), shared.local_address, std::move(memo)),
      shared_(shared),
      deadline_timer_(this->socket().get_executor()) {
  // Reads and writes that the kernel can serve at once are made in the turn that needs
  // them (see ReadHeader); the rest waits as Asio's asynchronous operations do.
  error_code ignored;
  this->socket().non_blocking(true, ignored);
}

void HttpSession::DoReadHeader() {
  NewParser();
  drained_ = 0;
  if (buffer().size() > 0) return ReadHeader();  // the next request has begun to arrive
  // Idle until the client sends: the read buffer is given back meanwhile, and taken again
  // once there is something to read.
  buffer().shrink_to_fit();
  SetDeadline(served_one_ ? shared_.options.idle_timeout : shared_.options.header_timeout);
  socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec) return self->Close();
    self->ReadHeader();
  });
}

void HttpSession::ReadHeader() {
  SetDeadline(shared_.options.header_timeout);
  buffer().reserve(kRequestReadBytes);
  // The socket has become readable, or the request has begun in the buffer: what is there
  // is read and parsed in this turn, and only a header block that is not whole yet waits
  // for the rest.
  error_code ec;
  if (buffer().size() == 0) {
    size_t read = socket().read_some(buffer().prepare(kRequestReadBytes), ec);
    if (!ec) buffer().commit(read);
  }
  size_t taken = 0;  // the parser keeps a whole start line even while the fields are partial
  if (!ec) {
    taken = parser().put(buffer().data(), ec);
    buffer().consume(taken);
    if (!ec && parser().is_header_done()) return OnReadHeader({}, taken);
    if (ec == http::error::need_more) ec = {};
  }
  if (ec == asio::error::eof) ec = http::error::end_of_stream;  // as Beast's read says it
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    return OnReadHeader(ec, taken);
  }
  http::async_read_header(socket(), buffer(), parser(),
                          [self = shared_from_this(), taken](error_code ec, size_t bytes) {
                            self->OnReadHeader(ec, taken + bytes);
                          });
}

void HttpSession::OnReadHeader(error_code ec, size_t header_bytes) {
  deadline_.reset();
  served_one_ = true;
  if (ec == http::error::header_limit || (!ec && header_bytes > kHeaderLimitBytes)) {
    return WriteSimple(431, {}, "request header block too large\n", true);
  }
  if (IsConnectionEnd(ec)) return Close();
  if (ec == http::error::bad_version) {
    // The HTTP/2 connection preface reaches a gRPC server as a request with method PRI;
    // nothing after it is HTTP/1.x.
    std::string_view received(static_cast<const char*>(buffer().data().data()), buffer().size());
    if (received.starts_with(kHttp2Preface)) {
      return WriteSimple(500, {}, "invalid gRPC request method\n", true);
    }
    return WriteSimple(505, {}, "unsupported HTTP version\n", true);
  }
  if (ec) return WriteSimple(400, {}, "malformed HTTP request\n", true);
  Route();
}

void HttpSession::Route() {
  RequestParser& request = parser();
  // The true peer always wins over anything the client claims.
  std::erase_if(request.headers, [](const auto& field) {
    return EqualsIgnoreCase(field.first, grpcwire::kRemoteAddrKey);
  });
  request.headers.emplace_back(grpcwire::kRemoteAddrKey, peer());

  if (HeaderValue(request.headers, "Upgrade") == "websocket" &&
      HeaderValue(request.headers, "Sec-WebSocket-Protocol") == "grpc-websockets") {
    return HandOverToWebSocket();
  }
  bool grpc_web_preflight =
      request.method == "OPTIONS" &&
      absl::AsciiStrToLower(HeaderValue(request.headers, "Access-Control-Request-Headers"))
              .find("x-grpc-web") != std::string::npos;
  bool grpc_web_call =
      request.method == "POST" &&
      HeaderValue(request.headers, "Content-Type").starts_with("application/grpc-web");
  if (grpc_web_preflight || grpc_web_call) return ServeGrpcWeb();

  // What a gRPC server says to a request that HTTP/1.x can deliver.
  WriteSimple(500, {}, "gRPC requires HTTP/2\n", false);
}

void HttpSession::ServeGrpcWeb() {
  RequestParser& request = parser();
  std::string origin_header = HeaderValue(request.headers, "Origin");
  std::optional<std::string_view> origin;
  if (!origin_header.empty()) origin = origin_header;
  bool refused = origin && !shared_.options.origins.Allows(*origin);
  std::string path(RequestPath(request.target));
  if (refused) {
    LogRefusedOrigin(origin_header, request.method);
    origin.reset();  // answered as if the request had no Origin
  }

  std::string request_method = HeaderValue(request.headers, "Access-Control-Request-Method");
  if (request.method == "OPTIONS" && !request_method.empty()) {
    return WriteSimple(
        200,
        PreflightHeaders(origin, request_method,
                         HeaderValue(request.headers, "Access-Control-Request-Headers")),
        "", false);
  }

  grpcwire::Fields cors_fields = ActualRequestCorsHeaders(origin, request.method);
  absl::StatusOr<CallRequest> call_request = MakeCallRequest(request.method, path, request.headers);
  if (!call_request.ok()) {
    return WriteSimple(500, std::move(cors_fields),
                       std::string(call_request.status().message()) + "\n", false);
  }
  // The call holds the connection, and with it this session, until it gives it back.
  std::shared_ptr<WebCall> call =
      WebCall::Start(shared_from_this(), std::move(*call_request), std::move(cors_fields));
  if (refused) {
    return call->Refuse(grpcwire::CallStatus::FromStatus(
        absl::PermissionDeniedError("origin " + Quote(origin_header) + " is not allowed")));
  }
  shared_.handler.Handle(call);
  call->Handed();
}

void HttpSession::HandOverToWebSocket() {
  http::request<http::empty_body> upgrade;
  try {
    upgrade.method_string(parser().method);
    upgrade.target(parser().target);
    upgrade.version(parser().version);
    for (const auto& [name, value] : parser().headers) upgrade.insert(name, value);
  } catch (const std::exception&) {
    // Beast's fields refuse a name or value of 64 KiB or more.
    return WriteSimple(431, {}, "request header field too large\n", true);
  }
  // A WebSocket has no pre-flight, so a page from a refused origin is stopped at the upgrade.
  if (auto field = upgrade.find(http::field::origin); field != upgrade.end()) {
    std::string origin(field->value().data(), field->value().size());
    if (!shared_.options.origins.allows_all() && !shared_.options.origins.Allows(origin)) {
      LogRefusedOrigin(origin, "WebSocket upgrade");
      return WriteSimple(403, {}, "origin " + Quote(origin) + " is not allowed\n", true);
    }
  }
  WebSocketContext context{shared_.handler, shared_.options, peer(), local_address(), memo()};
  RunWebSocketSession(std::move(socket()), std::move(buffer()), std::move(upgrade),
                      std::move(context));
}

void HttpSession::WriteSimple(unsigned status, grpcwire::Fields fields, std::string body,
                              bool close) {
  if (!body.empty()) {
    fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
    fields.emplace_back("X-Content-Type-Options", "nosniff");
  }
  fields.emplace_back("Content-Length", std::to_string(body.size()));
  close = close || !has_parser() || !parser().is_header_done() || !parser().keep_alive();
  // A client waiting for "100 Continue" may never send the body this answer skips.
  close = close || (!parser().is_done() &&
                    EqualsIgnoreCase(HeaderValue(parser().headers, "Expect"), "100-continue"));
  if (close) fields.emplace_back("Connection", "close");
  simple_answer_ = ResponseHead(status, fields) + body;
  asio::async_write(socket(), asio::buffer(simple_answer_),
                    [self = shared_from_this(), close](error_code ec, size_t) {
                      self->simple_answer_.clear();
                      if (ec || close) return self->Close();
                      self->DrainBodyThenNext();
                    });
}

void HttpSession::LogRefusedOrigin(std::string_view origin, std::string_view request) {
  LogLine("Refused origin " + Quote(origin) +
          " (not in the allowed origins): " + std::string(request) + " " +
          quorutils::QuoteIfNeeded(RequestPath(parser().target)) + " from " + peer());
}

void HttpSession::DrainBodyThenNext() {
  if (parser().is_done()) return DoReadHeader();
  // The answer is out; a body too long to skip, or one that breaks HTTP, ends the
  // connection instead.
  if (drained_ > kMaxDrainBytes) return Close();
  http::async_read_some(socket(), buffer(), parser(),
                        [self = shared_from_this()](error_code ec, size_t) {
                          self->drained_ += self->parser().body.size();
                          self->parser().body.clear();
                          if (ec) return self->Close();
                          self->DrainBodyThenNext();
                        });
}

void HttpSession::OnGivenBack(bool keep_alive) {
  if (!keep_alive) return Close();
  // A call may end inside the turn that read it, and the next request may be here already:
  // that one is served in a later turn, so that a client's pipelined requests never nest
  // one answer inside another (some thousands would overflow the stack).
  if (buffer().size() > 0) {
    return asio::post(socket().get_executor(),
                      [self = shared_from_this()] { self->DoReadHeader(); });
  }
  DoReadHeader();
}

void HttpSession::SetDeadline(std::chrono::milliseconds after) {
  deadline_ = std::chrono::steady_clock::now() + after;
  // A pending timer that fires in time is left alone; one that would fire late is moved.
  if (deadline_timer_set_ && deadline_timer_.expiry() <= *deadline_) return;
  deadline_timer_set_ = true;
  deadline_timer_.expires_at(*deadline_);  // cancels a pending wait: its handler is stale
  deadline_timer_.async_wait(
      [weak = weak_from_this(), generation = ++deadline_generation_](error_code ec) {
        std::shared_ptr<HttpSession> self = weak.lock();
        if (!self || generation != self->deadline_generation_) return;
        self->deadline_timer_set_ = false;
        if (!ec) self->OnDeadlineTimer();
      });
}

void HttpSession::OnDeadlineTimer() {
  if (!deadline_ || !socket().is_open()) return;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    return SetDeadline(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  // A header block that never ends, or a connection kept idle: its descriptor is worth
  // more to the next client.
  Close();
}

void HttpSession::Close() {
  deadline_.reset();
  error_code ignored;
  deadline_timer_.cancel(ignored);
  socket().shutdown(tcp::socket::shutdown_send, ignored);
  socket().close(ignored);
}

}  // namespace grpcweb

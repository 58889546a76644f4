// The HTTP/1.1 side of the front door: accepting connections, sorting requests, CORS,
// and the gRPC-Web call (WebCall), all on Boost.Beast. Every connection runs on its own
// strand; nothing here blocks, and no exception leaves a completion handler.
#include "grpcweb/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "absl/strings/ascii.h"
#include "grpcweb/cancellation.h"
#include "grpcweb/codec.h"
#include "grpcweb/cors.h"
#include "grpcweb/log_line.h"
#include "grpcweb/request_body.h"
#include "grpcweb/websocket_session.h"

namespace grpcweb {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The request header block may be as large as an ordinary HTTP server allows.
constexpr std::uint32_t kHeaderLimitBytes = 1 << 20;
// Bytes of a following request held while a call's connection is watched for departure.
constexpr size_t kWatchBufferLimitBytes = 64 * 1024;
constexpr size_t kWatchReadBytes = 4096;
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

constexpr int kGrpcDeadlineExceeded = 4;
constexpr int kGrpcPermissionDenied = 7;

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// First value of a header, or empty, as an HTTP server's request object reports it.
std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::string ResponseHead(unsigned status, const HeaderFieldList& fields) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  beast::string_view reason = http::obsolete_reason(http::int_to_status(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : fields)
    head.append(name).append(": ").append(value).append("\r\n");
  head += "\r\n";
  return head;
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != asio::error::get_system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Parses one request into plain strings. Beast's own field container refuses values of
// 64 KiB or more by throwing; this parser has no such limit below the header block's.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kHeaderLimitBytes);
    // Only each gRPC message is limited, never a body.
    body_limit(boost::none);
  }

  std::string method;
  std::string target;
  int version = 11;
  HeaderList headers;
  std::string body;  // body bytes parsed and not yet taken

 private:
  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                       int http_version, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = http_version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    headers.emplace_back(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}
};

// What every connection of one server shares; lives as long as the server.
struct ServerShared {
  CallHandler& handler;
  ServerOptions options;
  std::string local_address;
};

class WebCall;

// One client connection: reads requests one after another and answers each, handing
// gRPC-Web calls to a WebCall and WebSocket upgrades to the WebSocket transport.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ServerShared& shared, std::string peer)
      : socket_(std::move(socket)),
        shared_(shared),
        peer_(std::move(peer)),
        memo_(std::make_shared<ConnectionMemo>()) {}

  void Start() { DoReadHeader(); }
  asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  friend class WebCall;

  void DoReadHeader() {
    parser_.emplace();
    http::async_read_header(
        socket_, buffer_, *parser_,
        beast::bind_front_handler(&HttpSession::OnReadHeader, shared_from_this()));
  }

  void OnReadHeader(error_code ec, size_t) {
    if (ec == http::error::header_limit) {
      return WriteSimple(431, {}, "request header block too large\n", true);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
        ec == http::error::partial_message) {
      return Close();
    }
    if (ec == http::error::bad_version) {
      // The HTTP/2 connection preface reaches a gRPC server as a request with method PRI;
      // nothing after it is HTTP/1.x.
      std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (received.starts_with(kHttp2Preface)) {
        return WriteSimple(500, {}, "invalid gRPC request method\n", true);
      }
      return WriteSimple(505, {}, "unsupported HTTP version\n", true);
    }
    if (ec) return WriteSimple(400, {}, "malformed HTTP request\n", true);
    Route();
  }

  void Route() {
    RequestParser& request = *parser_;
    // The true peer always wins over anything the client claims.
    std::erase_if(request.headers, [](const auto& field) {
      return EqualsIgnoreCase(field.first, "X-Orbel-Remoteaddr");
    });
    request.headers.emplace_back("X-Orbel-Remoteaddr", peer_);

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

  void ServeGrpcWeb();

  void HandOverToWebSocket() {
    http::request<http::empty_body> upgrade;
    try {
      upgrade.method_string(parser_->method);
      upgrade.target(parser_->target);
      upgrade.version(parser_->version);
      for (const auto& [name, value] : parser_->headers) upgrade.insert(name, value);
    } catch (const std::exception&) {
      // Beast's fields refuse a name or value of 64 KiB or more.
      return WriteSimple(431, {}, "request header field too large\n", true);
    }
    WebSocketContext context{shared_.handler, shared_.options, peer_, shared_.local_address, memo_};
    RunWebSocketSession(std::move(socket_), std::move(buffer_), std::move(upgrade),
                        std::move(context));
  }

  // An answer that is not a call: a pre-flight, or a refusal.
  void WriteSimple(unsigned status, HeaderFieldList fields, std::string body, bool close) {
    if (!body.empty()) {
      fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
      fields.emplace_back("X-Content-Type-Options", "nosniff");
    }
    fields.emplace_back("Content-Length", std::to_string(body.size()));
    close = close || !parser_ || !parser_->is_header_done() || !parser_->keep_alive();
    // A client waiting for "100 Continue" may never send the body this answer skips.
    close = close || (!parser_->is_done() &&
                      EqualsIgnoreCase(HeaderValue(parser_->headers, "Expect"), "100-continue"));
    if (close) fields.emplace_back("Connection", "close");
    simple_answer_ = ResponseHead(status, fields) + body;
    asio::async_write(socket_, asio::buffer(simple_answer_),
                      [self = shared_from_this(), close](error_code ec, size_t) {
                        self->simple_answer_.clear();
                        if (ec || close) return self->Close();
                        self->DrainBodyThenNext();
                      });
  }

  // Keeps the connection usable for the next request by reading past this one's body.
  void DrainBodyThenNext() {
    if (parser_->is_done()) return DoReadHeader();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, size_t) {
                            self->parser_->body.clear();
                            if (ec) return self->Close();
                            self->DrainBodyThenNext();
                          });
  }

  // After a call: the next request, or the end of the connection.
  void OnCallComplete(bool keep_alive) {
    if (keep_alive) return DoReadHeader();
    Close();
  }

  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  ServerShared& shared_;
  const std::string peer_;
  std::shared_ptr<ConnectionMemo> memo_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string simple_answer_;
};

// One gRPC-Web call on an HttpSession. The call owns the connection until its answer is
// written and its request body consumed; everything below runs on the connection's strand.
class WebCall final : public ServerCall, public std::enable_shared_from_this<WebCall> {
 public:
  WebCall(std::shared_ptr<HttpSession> session, CallRequest request, HeaderFieldList cors_fields)
      : session_(std::move(session)),
        executor_(session_->socket_.get_executor()),
        request_(std::move(request)),
        response_fields_(std::move(cors_fields)),
        peer_(session_->peer_),
        local_address_(session_->shared_.local_address),
        memo_(session_->memo_),
        deadline_(CallDeadline(request_, std::chrono::steady_clock::now())),
        deadline_timer_(executor_),
        chunked_(session_->parser_->version >= 11),
        keep_alive_(session_->parser_->keep_alive() && chunked_),
        body_(request_.text_form) {}

  // Called once on the strand, before anyone else sees the call.
  void Begin(bool expects_continue) {
    if (session_->parser_->is_done()) EndBody();
    if (expects_continue && !body_done_) {
      Enqueue({"HTTP/1.1 100 Continue\r\n\r\n"}, nullptr, false);
    }
    if (deadline_) {
      deadline_timer_.expires_at(*deadline_);
      deadline_timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->finished_) return;
        self->EndFromTransport(CallStatus{kGrpcDeadlineExceeded, "Deadline Exceeded", {}, {}});
      });
    }
    MaybeRead();
  }

  // Ends the call without a handler: the origin is not allowed.
  void Refuse(CallStatus status) { DoFinish(std::move(status)); }

  const std::string& method() const override { return request_.method; }
  const Metadata& metadata() const override { return request_.metadata; }
  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    return deadline_;
  }
  const std::string& peer() const override { return peer_; }
  const std::string& local_address() const override { return local_address_; }
  ConnectionMemo& connection_memo() override { return *memo_; }

  void Read(ReadDone done) override {
    asio::post(executor_, [self = shared_from_this(), done = std::move(done)]() mutable {
      self->DoRead(std::move(done));
    });
  }
  void SendHeaders(Metadata headers) override {
    asio::post(executor_, [self = shared_from_this(), headers = std::move(headers)]() {
      if (self->finished_ || self->headers_sent_) return;
      self->QueueHeaders(headers);
      self->DoWrite();
    });
  }
  void Write(std::string message, WriteDone done) override {
    asio::post(executor_, [self = shared_from_this(), message = std::move(message),
                           done = std::move(done)]() mutable {
      self->DoWriteMessage(std::move(message), std::move(done));
    });
  }
  void Finish(CallStatus status) override {
    asio::post(executor_, [self = shared_from_this(), status = std::move(status)]() mutable {
      self->DoFinish(std::move(status));
    });
  }
  void OnCancel(std::function<void()> on_cancel) override {
    asio::post(executor_, [self = shared_from_this(), on_cancel = std::move(on_cancel)]() mutable {
      self->cancellation_.Register(std::move(on_cancel), self->Later());
    });
  }
  bool cancelled() const override { return cancellation_.cancelled(); }

 private:
  struct Outgoing {
    std::vector<std::string> pieces;
    WriteDone done;
    bool final = false;
  };

  // Posts tasks to the call's executor. It refers to the call, so its users call it at once
  // and never keep it.
  Cancellation::Defer Later() {
    return [this](std::function<void()> task) { asio::post(executor_, std::move(task)); };
  }

  // ---- request side ----

  void DoRead(ReadDone done) {
    if (body_.Read(std::move(done), Later())) MaybeRead();
  }

  // Starts the one socket read that the call's state asks for, if any: more of the body
  // while no message waits unread, the rest of the body once the call has ended, or a
  // watch for the client's departure once the body is complete.
  void MaybeRead() {
    if (closed_ || detached_ || reading_) return;
    HttpSession& session = *session_;
    if (!body_done_) {
      if (!finished_ && body_.unread() > 0) return;  // the handler has not caught up
      reading_ = true;
      http::async_read_some(session.socket_, session.buffer_, *session.parser_,
                            beast::bind_front_handler(&WebCall::OnBody, shared_from_this()));
      return;
    }
    if (final_written_ || session.buffer_.size() >= kWatchBufferLimitBytes) return;
    reading_ = true;
    session.socket_.async_read_some(
        session.buffer_.prepare(kWatchReadBytes),
        beast::bind_front_handler(&WebCall::OnWatch, shared_from_this()));
  }

  void OnBody(error_code ec, size_t) {
    reading_ = false;
    if (closed_) return;
    HttpSession& session = *session_;
    std::string bytes = std::move(session.parser_->body);
    session.parser_->body.clear();
    if (ec) return ClientGone();
    if (!finished_ && body_.open()) {
      absl::Status status = body_.Feed(bytes);
      if (!status.ok()) FailRequest(status);
    }
    if (session.parser_->is_done()) EndBody();
    body_.Deliver();
    MaybeComplete();
    MaybeRead();
  }

  // The HTTP body is complete; the request stream ends with it, unless it already failed.
  void EndBody() {
    body_done_ = true;
    if (finished_ || !body_.open()) return;
    absl::Status status = body_.End();
    if (!status.ok()) FailRequest(status);
  }

  // A request the call cannot take (a message over the limit, bad framing): the reader
  // learns why (the body has recorded it), and the call ends with that status.
  void FailRequest(const absl::Status& status) {
    EndFromTransport(
        CallStatus{static_cast<int>(status.code()), std::string(status.message()), {}, {}});
  }

  void OnWatch(error_code ec, size_t bytes) {
    reading_ = false;
    if (closed_) return;
    HttpSession& session = *session_;
    if (!ec) {
      session.buffer_.commit(bytes);  // the start of the next request
    } else if (!(ec == asio::error::operation_aborted && final_written_)) {
      return ClientGone();
    }
    MaybeComplete();
    MaybeRead();
  }

  // ---- response side ----

  void QueueHeaders(const Metadata& metadata) {
    HeaderFieldList fields = response_fields_;
    fields.emplace_back("Content-Type", ResponseContentType());
    for (auto& field : HeaderFields(metadata)) fields.push_back(std::move(field));
    fields.emplace_back("Access-Control-Expose-Headers", ExposeHeaders(fields));
    for (const auto& [name, value] : fields) sent_names_.insert(absl::AsciiStrToLower(name));
    if (chunked_) fields.emplace_back("Transfer-Encoding", "chunked");
    if (!keep_alive_) fields.emplace_back("Connection", "close");
    headers_sent_ = true;
    Enqueue({ResponseHead(200, fields)}, nullptr, false);
  }

  std::string ResponseContentType() const {
    std::string type = request_.content_type;
    std::string_view web_form =
        request_.text_form ? "application/grpc-web-text" : "application/grpc-web";
    if (size_t at = type.find("application/grpc"); at != std::string::npos) {
      type.replace(at, std::string_view("application/grpc").size(), web_form);
    }
    return type;
  }

  static std::string ExposeHeaders(const HeaderFieldList& fields) {
    std::vector<std::string> names;
    for (const auto& [name, value] : fields) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    names.push_back("grpc-status");
    names.push_back("grpc-message");
    std::string joined;
    for (const std::string& name : names) {
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    return joined;
  }

  void DoWriteMessage(std::string message, WriteDone done) {
    if (finished_ || closed_) {
      if (done) asio::post(executor_, [done = std::move(done)] { done(false); });
      return;
    }
    if (!headers_sent_) QueueHeaders({});
    std::string prefix = FramePrefix(message.size());
    if (request_.text_form) {
      Enqueue(Body(Base64Encode(prefix + message)), std::move(done), false);
    } else {
      std::vector<std::string> pieces;
      if (chunked_) pieces.push_back(ChunkSize(prefix.size() + message.size()));
      pieces.push_back(std::move(prefix));
      pieces.push_back(std::move(message));
      if (chunked_) pieces.emplace_back("\r\n");
      Enqueue(std::move(pieces), std::move(done), false);
    }
  }

  void DoFinish(CallStatus status) {
    if (finished_ || closed_) return;
    finished_ = true;
    deadline_timer_.cancel();
    if (!headers_sent_) {
      // A status only: everything goes in the headers, and the body is empty.
      HeaderFieldList fields = response_fields_;
      fields.emplace_back("Content-Type", ResponseContentType());
      fields.emplace_back("Access-Control-Expose-Headers", ExposeHeaders(fields));
      for (const auto& [name, value] : TrailerFields(status)) {
        fields.emplace_back(CanonicalHeaderName(name), value);
      }
      fields.emplace_back("Content-Length", "0");
      if (!keep_alive_) fields.emplace_back("Connection", "close");
      headers_sent_ = true;
      Enqueue({ResponseHead(200, fields)}, nullptr, true);
    } else {
      HeaderFieldList trailer;
      for (auto& field : TrailerFields(status)) {
        if (!sent_names_.contains(field.first)) trailer.push_back(std::move(field));
      }
      std::string frame = TrailerFrameFromFields(trailer);
      std::vector<std::string> pieces =
          Body(request_.text_form ? Base64Encode(frame) : std::move(frame));
      if (chunked_) pieces.emplace_back("0\r\n\r\n");
      Enqueue(std::move(pieces), nullptr, true);
    }
    body_.Fail(absl::CancelledError("the call has ended"));
    body_.Deliver();
    MaybeRead();  // the rest of the body, if any, is read and dropped
  }

  std::vector<std::string> Body(std::string bytes) const {
    if (!chunked_) return {std::move(bytes)};
    std::vector<std::string> pieces;
    pieces.push_back(ChunkSize(bytes.size()));
    pieces.push_back(std::move(bytes));
    pieces.emplace_back("\r\n");
    return pieces;
  }

  static std::string ChunkSize(size_t size) {
    char text[24];
    int length = std::snprintf(text, sizeof text, "%zx\r\n", size);
    return std::string(text, length);
  }

  void Enqueue(std::vector<std::string> pieces, WriteDone done, bool final) {
    outgoing_.push_back(Outgoing{std::move(pieces), std::move(done), final});
    DoWrite();
  }

  void DoWrite() {
    if (writing_ || closed_ || outgoing_.empty()) return;
    writing_ = true;
    write_buffers_.clear();
    for (const std::string& piece : outgoing_.front().pieces) {
      write_buffers_.emplace_back(piece.data(), piece.size());
    }
    asio::async_write(session_->socket_, write_buffers_,
                      beast::bind_front_handler(&WebCall::OnWrite, shared_from_this()));
  }

  void OnWrite(error_code ec, size_t) {
    writing_ = false;
    Outgoing sent = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (ec || closed_) {
      if (sent.done) sent.done(false);
      return ClientGone();
    }
    if (sent.done) sent.done(true);
    if (sent.final) final_written_ = true;
    DoWrite();
    MaybeComplete();
  }

  // ---- ends ----

  // The transport ends the call (deadline, a request it cannot take): the handler is told.
  void EndFromTransport(CallStatus status) {
    cancellation_.Fire(Later());
    DoFinish(std::move(status));
  }

  // The client went away, or its connection broke: the call is cancelled.
  void ClientGone() {
    if (closed_ || detached_) return;
    closed_ = true;
    if (!finished_) {
      finished_ = true;
      cancellation_.Fire(Later());
    }
    deadline_timer_.cancel();
    body_.Fail(absl::CancelledError("the client went away"));
    body_.Deliver();
    for (Outgoing& entry : outgoing_) {
      if (entry.done) asio::post(executor_, [done = std::move(entry.done)] { done(false); });
      entry.done = nullptr;
    }
    if (!writing_) outgoing_.clear();
    session_->Close();
  }

  // Gives the connection back once the answer is written and the body consumed.
  void MaybeComplete() {
    if (closed_ || detached_ || !final_written_ || writing_ || !body_done_) return;
    if (reading_) {
      // Only the departure watch can be running now; stop it and come back here.
      error_code ignored;
      session_->socket_.cancel(ignored);
      return;
    }
    detached_ = true;
    std::shared_ptr<HttpSession> session = std::move(session_);
    session->OnCallComplete(keep_alive_);
  }

  std::shared_ptr<HttpSession> session_;
  asio::any_io_executor executor_;
  CallRequest request_;
  HeaderFieldList response_fields_;
  const std::string peer_;
  const std::string local_address_;
  std::shared_ptr<ConnectionMemo> memo_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  asio::steady_timer deadline_timer_;
  const bool chunked_;
  const bool keep_alive_;

  RequestBody body_;
  bool body_done_ = false;  // the HTTP parser has the whole body
  bool reading_ = false;

  std::deque<Outgoing> outgoing_;
  std::vector<asio::const_buffer> write_buffers_;
  bool writing_ = false;
  bool headers_sent_ = false;
  std::set<std::string> sent_names_;
  bool finished_ = false;
  bool final_written_ = false;

  Cancellation cancellation_;
  bool closed_ = false;    // the connection is gone
  bool detached_ = false;  // the connection went back to the session
};

void HttpSession::ServeGrpcWeb() {
  RequestParser& request = *parser_;
  std::string origin_header = HeaderValue(request.headers, "Origin");
  std::optional<std::string_view> origin;
  if (!origin_header.empty()) origin = origin_header;
  bool refused = origin && !shared_.options.origins.Allows(*origin);
  std::string path = request.target.substr(0, request.target.find('?'));
  if (refused) {
    LogLine("Refused origin " + Quote(origin_header) +
            " (not in the allowed origins): " + request.method + " " + path + " from " + peer_);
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

  HeaderFieldList cors_fields = ActualRequestCorsHeaders(origin, request.method);
  absl::StatusOr<CallRequest> call_request = MakeCallRequest(request.method, path, request.headers);
  if (!call_request.ok()) {
    return WriteSimple(500, std::move(cors_fields),
                       std::string(call_request.status().message()) + "\n", false);
  }
  bool expects_continue = EqualsIgnoreCase(HeaderValue(request.headers, "Expect"), "100-continue");
  auto call = std::make_shared<WebCall>(shared_from_this(), std::move(*call_request),
                                        std::move(cors_fields));
  call->Begin(expects_continue);
  if (refused) {
    return call->Refuse(CallStatus{
        kGrpcPermissionDenied, "origin " + Quote(origin_header) + " is not allowed", {}, {}});
  }
  shared_.handler.Handle(std::move(call));
}

class ServerImpl final : public Server {
 public:
  ServerImpl(CallHandler& handler, ServerOptions options)
      : shared_{handler, std::move(options), {}},
        acceptor_(io_context_),
        backoff_timer_(io_context_) {}

  absl::Status Assign(int listen_fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      int error = errno;
      ::close(listen_fd);
      return absl::InvalidArgumentError(std::string("listening socket: ") + std::strerror(error));
    }
    tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    error_code ec;
    acceptor_.assign(protocol, listen_fd, ec);
    if (ec) {
      ::close(listen_fd);
      return absl::InvalidArgumentError("listening socket: " + ec.message());
    }
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    if (ec) return absl::InvalidArgumentError("listening socket: " + ec.message());
    shared_.local_address = EndpointText(local);
    return absl::OkStatus();
  }

  absl::Status Run() override {
    DoAccept();
    unsigned threads = shared_.options.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { RunLoop(); });
    RunLoop();
    for (std::thread& worker : workers) worker.join();
    return result_;
  }

 private:
  void RunLoop() {
    for (;;) {
      try {
        io_context_.run();
        return;
      } catch (const std::exception& error) {
        // A library throw must not end serving; the connection concerned is dropped.
        LogLine(std::string("grpcweb: unexpected exception: ") + error.what());
      }
    }
  }

  void DoAccept() {
    acceptor_.async_accept(asio::make_strand(io_context_),
                           beast::bind_front_handler(&ServerImpl::OnAccept, this));
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        result_ = absl::UnavailableError("accept: " + ec.message());
        io_context_.stop();
        return;
      }
      backoff_ = backoff_.count() == 0
                     ? kFirstAcceptBackoff
                     : std::min<std::chrono::milliseconds>(backoff_ * 2, kMaxAcceptBackoff);
      LogLine("grpcweb: accept error: " + ec.message() + "; retrying in " +
              std::to_string(backoff_.count()) + "ms");
      backoff_timer_.expires_after(backoff_);
      backoff_timer_.async_wait([this](error_code) { DoAccept(); });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    error_code peer_error;
    tcp::endpoint peer = socket.remote_endpoint(peer_error);
    if (!peer_error) {
      error_code ignored;
      // Messages are small and each is flushed on its own: don't let Nagle hold them.
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<HttpSession>(std::move(socket), shared_, EndpointText(peer));
      asio::dispatch(session->executor(), [session] { session->Start(); });
    }
    DoAccept();
  }

  ServerShared shared_;
  asio::io_context io_context_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  absl::Status result_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<Server>> Server::Create(int listen_fd, CallHandler& handler,
                                                       ServerOptions options) {
  auto server = std::make_unique<ServerImpl>(handler, std::move(options));
  if (absl::Status status = server->Assign(listen_fd); !status.ok()) return status;
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace grpcweb

// The WebSocket transport (RFC 6455 through Boost.Beast): one connection carries one call.
// The client's first message holds the request headers, later messages carry the request
// body in flag-byte pieces, and the answer goes back as a header frame, the response
// messages, a trailer frame and a close. Everything of one connection runs on its strand,
// and every write to the connection goes through one queue.
#include "grpcweb/websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "absl/strings/ascii.h"
#include "grpcweb/cancellation.h"
#include "grpcweb/codec.h"
#include "grpcweb/log_line.h"
#include "grpcweb/request_body.h"
#include "grpcweb/websocket_codec.h"

namespace grpcweb {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSubprotocol = "grpc-websockets";
// Outgoing messages longer than Beast's write buffer go out as several frames.
constexpr size_t kWriteBufferBytes = 1024;
// The most request bytes taken from the connection at a time. WebSocket messages have no
// size limit of their own: the body is deframed as it arrives, and each gRPC message is
// limited instead.
constexpr size_t kReadPieceBytes = 1024;
// The first message is a header block: it may be as large as an HTTP request's.
constexpr size_t kMaxFirstMessageBytes = 1 << 20;
// After the call's close frame, how long the client has to answer with its own.
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(5);
constexpr int kGrpcDeadlineExceeded = 4;

constexpr std::string_view kNotBinaryFrame = "websocket frame was not a binary frame";

std::string ToString(beast::string_view text) { return std::string(text.data(), text.size()); }

// One call over one WebSocket connection.
class WebSocketSession final : public ServerCall,
                               public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, http::request<http::empty_body> upgrade,
                   WebSocketContext context)
      : ws_(std::move(socket)),
        upgrade_(std::move(upgrade)),
        context_(std::move(context)),
        ping_timer_(ws_.get_executor()),
        deadline_timer_(ws_.get_executor()) {}

  // On the connection's strand.
  void Start() {
    auto origin = upgrade_.find(http::field::origin);
    if (origin != upgrade_.end() && !context_.options.origins.allows_all() &&
        !context_.options.origins.Allows(ToString(origin->value()))) {
      return RefuseOrigin(ToString(origin->value()));
    }
    DoAccept();
  }

  // ---- ServerCall ----

  const std::string& method() const override { return request_.method; }
  const Metadata& metadata() const override { return request_.metadata; }
  std::optional<Clock::time_point> deadline() const override { return deadline_; }
  const std::string& peer() const override { return context_.peer; }
  const std::string& local_address() const override { return context_.local_address; }
  ConnectionMemo& connection_memo() override { return *context_.memo; }

  void Read(ReadDone done) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      self->DoRead(std::move(done));
    });
  }
  void SendHeaders(Metadata headers) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), headers = std::move(headers)] {
      if (self->finished_ || self->closed_ || self->headers_sent_) return;
      self->QueueHeaderFrame(headers);
    });
  }
  void Write(std::string message, WriteDone done) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message),
                                    done = std::move(done)]() mutable {
      self->DoWriteMessage(std::move(message), std::move(done));
    });
  }
  void Finish(CallStatus status) override {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), status = std::move(status)]() mutable {
                 self->DoFinish(std::move(status));
               });
  }
  void OnCancel(std::function<void()> on_cancel) override {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), on_cancel = std::move(on_cancel)]() mutable {
                 self->cancellation_.Register(std::move(on_cancel), self->Later());
               });
  }
  bool cancelled() const override { return cancellation_.cancelled(); }

 private:
  // One message or control frame waiting for the connection.
  struct Outgoing {
    enum class Kind { kMessage, kPing, kClose };
    Kind kind = Kind::kMessage;
    std::string bytes;
    WriteDone done;
    bool body_piece = false;  // restarts the ping count once written
    websocket::close_code close_code = websocket::close_code::normal;
  };

  // ---- before the call ----

  // A WebSocket has no pre-flight, so a page from a refused origin is stopped here.
  void RefuseOrigin(std::string origin) {
    std::string path = ToString(upgrade_.target());
    path = path.substr(0, path.find('?'));
    LogLine("Refused origin " + Quote(origin) +
            " (not in the allowed origins): WebSocket upgrade " + path + " from " + context_.peer);
    std::string body = "origin " + Quote(origin) + " is not allowed\n";
    simple_answer_ =
        "HTTP/1.1 403 Forbidden\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Length: " +
        std::to_string(body.size()) +
        "\r\n"
        "Connection: close\r\n"
        "\r\n" +
        body;
    asio::async_write(ws_.next_layer(), asio::buffer(simple_answer_),
                      [self = shared_from_this()](error_code, size_t) { self->CloseSocket(); });
  }

  void DoAccept() {
    websocket::permessage_deflate no_compression;
    no_compression.server_enable = false;
    ws_.set_option(no_compression);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.read_message_max(kMaxFirstMessageBytes);
    ws_.async_accept(upgrade_,
                     beast::bind_front_handler(&WebSocketSession::OnAccept, shared_from_this()));
  }

  void OnAccept(error_code ec) {
    if (ec) {
      // Beast has already answered with the handshake's own HTTP error status.
      LogLine("Unable to upgrade websocket request: " + ec.message());
      return CloseSocket();
    }
    ws_.binary(true);
    ws_.async_read(first_message_, beast::bind_front_handler(&WebSocketSession::OnFirstMessage,
                                                             shared_from_this()));
  }

  void OnFirstMessage(error_code ec, size_t) {
    if (ec) {
      LogLine("Unable to read first websocket message: " + ec.message());
      return CloseSocket();
    }
    if (ws_.got_text()) {
      LogLine("First websocket message is non-binary");
      return Close(websocket::close_code::policy_error);
    }
    const auto* data = static_cast<const char*>(first_message_.data().data());
    absl::StatusOr<HeaderList> block =
        ParseWebSocketHeaderBlock(std::string_view(data, first_message_.size()));
    first_message_ = beast::flat_buffer();
    if (!block.ok()) {
      LogLine("Unable to parse websocket headers: " + std::string(block.status().message()));
      return Close(websocket::close_code::policy_error);
    }
    BeginCall(*block);
  }

  void BeginCall(const HeaderList& block) {
    HeaderList upgrade_headers;
    for (const auto& field : upgrade_) {
      upgrade_headers.emplace_back(ToString(field.name_string()), ToString(field.value()));
    }
    HeaderList headers;
    // The call's authority, as for any request, is the Host it was sent to.
    if (auto host = upgrade_.find(http::field::host); host != upgrade_.end()) {
      headers.emplace_back("Host", ToString(host->value()));
    }
    for (auto& field : CallHeaderSet(upgrade_headers, block)) headers.push_back(std::move(field));

    // From here the request body is read in pieces, so no message size limit applies.
    ws_.read_message_max(0);
    call_started_ = true;
    StartPinging();

    std::string path = ToString(upgrade_.target());
    path = path.substr(0, path.find('?'));
    absl::StatusOr<CallRequest> request = MakeCallRequest("POST", path, headers);
    if (!request.ok()) {
      // A request no gRPC server would take: it never reaches the handler, and the client
      // learns why from the trailer frame.
      request_.method = path;
      return DoFinish(CallStatus{static_cast<int>(request.status().code()),
                                 std::string(request.status().message()),
                                 {},
                                 {}});
    }
    request_ = std::move(*request);
    if (request_.text_form) {
      LogLine("web socket text format requests not yet supported");
      body_ = RequestBody(/*text_form=*/true);
    }
    deadline_ = CallDeadline(request_, Clock::now());
    if (deadline_) {
      deadline_timer_.expires_at(*deadline_);
      deadline_timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->finished_) return;
        self->EndFromTransport(CallStatus{kGrpcDeadlineExceeded, "Deadline Exceeded", {}, {}});
      });
    }
    context_.handler.Handle(shared_from_this());
    MaybeRead();
  }

  // ---- pinging ----

  void StartPinging() {
    if (context_.options.websocket_ping_interval.count() <= 0) return;
    pinging_ = true;
    count_start_ = Clock::now();
    WaitForPing(count_start_ + context_.options.websocket_ping_interval);
  }

  void WaitForPing(Clock::time_point when) {
    ping_timer_.expires_at(when);
    ping_timer_.async_wait(
        beast::bind_front_handler(&WebSocketSession::OnPingTimer, shared_from_this()));
  }

  // The count is restarted by moving count_start_, not the timer: when the timer fires
  // early it simply waits for the rest.
  void OnPingTimer(error_code ec) {
    if (ec || !pinging_) return;
    Clock::time_point now = Clock::now();
    Clock::time_point due = count_start_ + context_.options.websocket_ping_interval;
    if (now < due) return WaitForPing(due);
    if (!ping_queued_) {
      ping_queued_ = true;
      Enqueue(Outgoing{Outgoing::Kind::kPing, {}, nullptr, false});
    }
    count_start_ = now;
    WaitForPing(now + context_.options.websocket_ping_interval);
  }

  void StopPinging() {
    pinging_ = false;
    ping_timer_.cancel();
  }

  // Posts tasks to the connection's executor. It refers to the session, so its users call it at
  // once and never keep it.
  Cancellation::Defer Later() {
    return [this](std::function<void()> task) { asio::post(ws_.get_executor(), std::move(task)); };
  }

  // ---- request side ----

  bool RequestStreamOpen() const { return !finished_ && body_.open(); }

  void DoRead(ReadDone done) {
    if (body_.Read(std::move(done), Later())) MaybeRead();
  }

  // Keeps one read pending for as long as the connection lives, so that a close or a
  // lost connection is noticed at once; only while the handler has messages still unread
  // does the transport stop taking request bytes.
  void MaybeRead() {
    if (closed_ || reading_ || !call_started_) return;
    if (RequestStreamOpen() && body_.unread() > 0) return;
    reading_ = true;
    ws_.async_read_some(
        read_buffer_, kReadPieceBytes,
        beast::bind_front_handler(&WebSocketSession::OnReadPiece, shared_from_this()));
  }

  void OnReadPiece(error_code ec, size_t) {
    reading_ = false;
    if (closed_) return;
    // websocket::error::closed: the client's close frame, already answered by Beast.
    if (ec) return ConnectionEnded();
    const auto* data = static_cast<const char*>(read_buffer_.data().data());
    std::string_view piece(data, read_buffer_.size());
    if (ws_.got_text()) {
      if (RequestStreamOpen()) body_.Fail(absl::InternalError(std::string(kNotBinaryFrame)));
    } else if (RequestStreamOpen()) {
      RequestPieceReader::Fed fed = pieces_.Feed(piece, ws_.is_message_done());
      absl::Status status = fed.body.empty() ? absl::OkStatus() : body_.Feed(fed.body);
      if (status.ok() && fed.end && RequestStreamOpen()) status = body_.End();
      if (!status.ok()) FailRequest(status);
    }
    read_buffer_.consume(read_buffer_.size());
    body_.Deliver();
    MaybeRead();
  }

  // A request the call cannot take (a message over the limit, bad framing): the reader
  // learns why (the body has recorded it), and the call ends with that status, as a gRPC
  // server ends it.
  void FailRequest(const absl::Status& status) {
    EndFromTransport(
        CallStatus{static_cast<int>(status.code()), std::string(status.message()), {}, {}});
  }

  // ---- response side ----

  void QueueHeaderFrame(const Metadata& metadata) {
    std::vector<std::pair<std::string, std::string>> fields = HeaderFields(metadata);
    // The call's own content type: this transport does not rewrite it to the gRPC-Web form.
    fields.emplace_back("Content-Type", request_.content_type);
    for (const auto& field : fields) sent_names_.insert(absl::AsciiStrToLower(field.first));
    headers_sent_ = true;
    BlockFrame frame = HeaderFrame(fields);
    EnqueueMessage(std::move(frame.prefix), nullptr, false);
    EnqueueMessage(std::move(frame.block), nullptr, false);
  }

  void DoWriteMessage(std::string message, WriteDone done) {
    if (finished_ || closed_) {
      if (done) asio::post(ws_.get_executor(), [done = std::move(done)] { done(false); });
      return;
    }
    if (!headers_sent_) QueueHeaderFrame({});
    // Prefix and bytes as two messages, so a message is never copied to be framed.
    EnqueueMessage(FramePrefix(message.size()), nullptr, true);
    EnqueueMessage(std::move(message), std::move(done), true);
  }

  void DoFinish(CallStatus status) {
    if (finished_ || closed_) return;
    finished_ = true;
    deadline_timer_.cancel();
    std::vector<std::pair<std::string, std::string>> fields;
    if (!headers_sent_) {
      // A status-only answer: the trailer frame also carries the response headers.
      if (!request_.content_type.empty()) {
        fields.emplace_back("content-type", request_.content_type);
      }
      for (auto& field : TrailerFields(status)) fields.push_back(std::move(field));
    } else {
      for (auto& field : TrailerFields(status)) {
        if (!sent_names_.contains(absl::AsciiStrToLower(field.first)))
          fields.push_back(std::move(field));
      }
    }
    BlockFrame frame = TrailerFrameMessages(fields);
    EnqueueMessage(std::move(frame.prefix), nullptr, false);
    EnqueueMessage(std::move(frame.block), nullptr, false);
    Close(websocket::close_code::normal);
    body_.Fail(absl::CancelledError("the call has ended"));
    body_.Deliver();
    MaybeRead();
  }

  void EnqueueMessage(std::string bytes, WriteDone done, bool body_piece) {
    Enqueue(Outgoing{Outgoing::Kind::kMessage, std::move(bytes), std::move(done), body_piece});
  }

  // Ends the connection with a close frame once everything queued before it is written.
  void Close(websocket::close_code code) {
    Outgoing close{Outgoing::Kind::kClose, {}, nullptr, false};
    close.close_code = code;
    Enqueue(std::move(close));
  }

  void Enqueue(Outgoing outgoing) {
    if (closed_ || close_queued_) {
      if (outgoing.done) {
        asio::post(ws_.get_executor(), [done = std::move(outgoing.done)] { done(false); });
      }
      return;
    }
    if (outgoing.kind == Outgoing::Kind::kClose) close_queued_ = true;
    outgoing_.push_back(std::move(outgoing));
    DoWrite();
  }

  void DoWrite() {
    if (writing_ || closed_ || outgoing_.empty()) return;
    writing_ = true;
    Outgoing& next = outgoing_.front();
    switch (next.kind) {
      case Outgoing::Kind::kMessage:
        ws_.async_write(asio::buffer(next.bytes),
                        beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
        break;
      case Outgoing::Kind::kPing:
        ws_.async_ping({}, [self = shared_from_this()](error_code ec) { self->OnWrite(ec, 0); });
        break;
      case Outgoing::Kind::kClose:
        // RFC 6455 section 5.5.1: nothing is sent after a close frame, pings included.
        StopPinging();
        ws_.set_option(websocket::stream_base::timeout{kCloseHandshakeTimeout,
                                                       websocket::stream_base::none(), false});
        ws_.async_close(next.close_code,
                        [self = shared_from_this()](error_code ec) { self->OnWrite(ec, 0); });
        break;
    }
  }

  void OnWrite(error_code ec, size_t) {
    writing_ = false;
    Outgoing sent = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (sent.kind == Outgoing::Kind::kPing) ping_queued_ = false;
    if (ec || closed_) {
      if (sent.done) sent.done(false);
      return ConnectionEnded();
    }
    if (sent.body_piece) count_start_ = Clock::now();
    if (sent.done) sent.done(true);
    if (sent.kind == Outgoing::Kind::kClose) return ConnectionEnded();
    DoWrite();
  }

  // ---- ends ----

  // The transport ends the call (deadline, a request it cannot take): the handler is told.
  void EndFromTransport(CallStatus status) {
    cancellation_.Fire(Later());
    DoFinish(std::move(status));
  }

  // The connection is over: closed by either side or lost. A call still running is
  // cancelled.
  void ConnectionEnded() {
    if (closed_) return;
    closed_ = true;
    StopPinging();
    deadline_timer_.cancel();
    if (call_started_ && !finished_) {
      finished_ = true;
      cancellation_.Fire(Later());
    }
    body_.Fail(absl::CancelledError("the client went away"));
    body_.Deliver();
    for (Outgoing& entry : outgoing_) {
      if (entry.done) {
        asio::post(ws_.get_executor(), [done = std::move(entry.done)] { done(false); });
      }
      entry.done = nullptr;
    }
    if (!writing_) outgoing_.clear();
    CloseSocket();
  }

  void CloseSocket() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<tcp::socket> ws_;
  http::request<http::empty_body> upgrade_;
  WebSocketContext context_;
  std::string simple_answer_;
  beast::flat_buffer first_message_;

  CallRequest request_;
  bool call_started_ = false;
  std::optional<Clock::time_point> deadline_;
  asio::steady_timer ping_timer_;
  asio::steady_timer deadline_timer_;
  bool pinging_ = false;
  bool ping_queued_ = false;
  Clock::time_point count_start_;

  beast::flat_buffer read_buffer_;
  bool reading_ = false;
  RequestPieceReader pieces_;
  RequestBody body_;

  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool close_queued_ = false;
  bool headers_sent_ = false;
  std::set<std::string> sent_names_;
  bool finished_ = false;

  Cancellation cancellation_;
  bool closed_ = false;  // the connection is over
};

}  // namespace

void RunWebSocketSession(tcp::socket socket, beast::flat_buffer /*buffer*/,
                         http::request<http::empty_body> upgrade_request,
                         WebSocketContext context) {
  // The buffer can only hold bytes sent before the handshake's answer, which RFC 6455
  // section 4.1 forbids a client to send, so it is not carried over.
  auto session = std::make_shared<WebSocketSession>(std::move(socket), std::move(upgrade_request),
                                                    std::move(context));
  session->Start();
}

}  // namespace grpcweb

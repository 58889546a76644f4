// The WebSocket transport (RFC 6455 through Boost.Beast): one connection carries one call.
// The client's first message holds the request headers, later messages carry the request
// body in flag-byte pieces, and the answer goes back as a header frame, the response
// messages, a trailer frame and a close. Everything of one connection runs on its socket's
// executor: the io_context of the one I/O thread the listener dealt the connection to, so
// no strand is needed. The handler's calls from other threads are posted there (CallCore),
// and every write to the connection goes through one queue.
#include "grpcweb/websocket_session.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/core/span.hpp>
#include <chrono>
#include <deque>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "grpcweb/call_core.h"
#include "grpcweb/codec.h"
#include "grpcweb/http_message.h"
#include "grpcweb/limits.h"
#include "grpcweb/log_line.h"
#include "grpcweb/websocket_codec.h"
#include "grpcwire/framing.h"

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
constexpr std::string_view kNotBinaryFrame = "websocket frame was not a binary frame";

std::string ToString(beast::string_view text) { return std::string(text.data(), text.size()); }

// One call over one WebSocket connection.
class WebSocketSession final : public CallCore {
 public:
  WebSocketSession(tcp::socket socket, http::request<http::empty_body> upgrade,
                   WebSocketContext context)
      : CallCore(CallConnection{socket.get_executor(), context.peer, context.local_address,
                                context.memo}),
        ws_(std::move(socket)),
        upgrade_(std::move(upgrade)),
        context_(std::move(context)),
        ping_timer_(ws_.get_executor()) {}

  // On the connection's executor.
  void Start() { DoAccept(); }

 private:
  // How far the connection has come before its call.
  enum class Phase {
    kHandshake,        // the upgrade is being answered
    kAwaitingHeaders,  // the first message, the header block, is awaited
    kCall,             // the call runs (the core's state says how far)
  };

  std::shared_ptr<WebSocketSession> self() {
    return std::static_pointer_cast<WebSocketSession>(shared_from_this());
  }

  // ---- before the call ----

  void DoAccept() {
    websocket::permessage_deflate no_compression;
    no_compression.server_enable = false;
    ws_.set_option(no_compression);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
    // Each outgoing message goes out as one frame. RFC 6455 lets a sender fragment as it
    // likes and every client reassembles, so no client can depend on small frames, and a
    // 16 KiB message cut into 1 KiB fragments costs both ends sixteen times the frames.
    ws_.auto_fragment(false);
    // No limit of the stream's own: it would end the connection at once, where the first
    // message's limit is answered with a status the client can read (ReadFirstMessage).
    ws_.read_message_max(0);
    ws_.async_accept(upgrade_, beast::bind_front_handler(&WebSocketSession::OnAccept, self()));
  }

  void OnAccept(error_code ec) {
    if (ec) {
      // Beast has already answered with the handshake's own HTTP error status.
      LogLine("Unable to upgrade websocket request: " + ec.message());
      return CloseSocket();
    }
    phase_ = Phase::kAwaitingHeaders;
    ws_.binary(true);
    ReadFirstMessage();
  }

  // In pieces, never holding more than one byte past the limit.
  void ReadFirstMessage() {
    size_t room = kMaxFirstMessageBytes + 1 - first_message_.size();
    ws_.async_read_some(first_message_, std::min(room, kWebSocketReadPieceBytes),
                        beast::bind_front_handler(&WebSocketSession::OnFirstMessagePiece, self()));
  }

  void OnFirstMessagePiece(error_code ec, size_t) {
    if (ec) {
      LogLine("Unable to read first websocket message: " + ec.message());
      return CloseSocket();
    }
    if (first_message_.size() > kMaxFirstMessageBytes) return RefuseFirstMessage();
    if (!ws_.is_message_done()) return ReadFirstMessage();
    OnFirstMessage();
  }

  // As an HTTP request whose header block is too large is answered 431: the client learns
  // why from a trailer frame and the close code, and the rest of its message is read and
  // dropped by the closing handshake, so that the close reaches it.
  void RefuseFirstMessage() {
    first_message_ = beast::flat_buffer();
    error_code too_big = websocket::error::message_too_big;
    LogLine("Unable to read first websocket message: " + too_big.message());
    CallRequest refused;
    refused.method = RequestPath(ToString(upgrade_.target()));
    Begin(std::move(refused));
    end_close_code_ = websocket::close_code::too_big;
    End(grpcwire::CallStatus::FromStatus(absl::ResourceExhaustedError(
        absl::StrCat("the first websocket message, the request headers, exceeds ",
                     kMaxFirstMessageBytes, " bytes"))));
  }

  void OnFirstMessage() {
    if (ws_.got_text()) {
      LogLine("First websocket message is non-binary");
      return Close(websocket::close_code::policy_error);
    }
    const auto* data = static_cast<const char*>(first_message_.data().data());
    absl::StatusOr<grpcwire::Fields> block =
        ParseWebSocketHeaderBlock(std::string_view(data, first_message_.size()));
    first_message_ = beast::flat_buffer();
    if (!block.ok()) {
      LogLine("Unable to parse websocket headers: " + std::string(block.status().message()));
      return Close(websocket::close_code::policy_error);
    }
    BeginCall(*block);
  }

  void BeginCall(const grpcwire::Fields& block) {
    grpcwire::Fields upgrade_headers;
    for (const auto& field : upgrade_) {
      upgrade_headers.emplace_back(ToString(field.name_string()), ToString(field.value()));
    }
    grpcwire::Fields headers;
    // The call's authority, as for any request, is the Host it was sent to.
    if (auto host = upgrade_.find(http::field::host); host != upgrade_.end()) {
      headers.emplace_back("Host", ToString(host->value()));
    }
    for (auto& field : CallHeaderSet(upgrade_headers, block)) headers.push_back(std::move(field));

    // From here the request body is read in pieces, and each gRPC message is limited.
    phase_ = Phase::kCall;
    StartPinging();

    std::string path(RequestPath(ToString(upgrade_.target())));
    absl::StatusOr<CallRequest> request = MakeCallRequest("POST", path, headers);
    if (!request.ok()) {
      // A request no gRPC server would take: it never reaches the handler, and the client
      // learns why from the trailer frame.
      CallRequest refused;
      refused.method = path;
      Begin(std::move(refused));
      End(grpcwire::CallStatus::FromStatus(request.status()));
      return;
    }
    if (request->text_form) LogLine("web socket text format requests not yet supported");
    Begin(std::move(*request));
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
    ping_timer_.async_wait(beast::bind_front_handler(&WebSocketSession::OnPingTimer, self()));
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
      Enqueue(Outgoing::Control(Outgoing::Kind::kPing));
    }
    count_start_ = now;
    WaitForPing(now + context_.options.websocket_ping_interval);
  }

  void StopPinging() {
    pinging_ = false;
    ping_timer_.cancel();
  }

  // ---- request side ----

  // Keeps one read pending for as long as the connection lives, so that a close or a
  // lost connection is noticed at once; only while the handler has messages still unread
  // does the transport stop taking request bytes.
  void MaybeRead() override {
    if (phase_ != Phase::kCall || reading_ || state() == CallState::kAborted ||
        state() == CallState::kEnded) {
      return;
    }
    if (RequestStreamOpen() && body().unread() > 0) return;
    reading_ = true;
    ws_.async_read_some(read_buffer_, kWebSocketReadPieceBytes,
                        beast::bind_front_handler(&WebSocketSession::OnReadPiece, self()));
  }

  bool RequestStreamOpen() const { return !ended_or_ending() && body().open(); }

  void OnReadPiece(error_code ec, size_t) {
    reading_ = false;
    if (state() == CallState::kAborted || state() == CallState::kEnded) return;
    // websocket::error::closed: the client's close frame, already answered by Beast.
    if (ec) return ConnectionLost();
    const auto* data = static_cast<const char*>(read_buffer_.data().data());
    std::string_view piece(data, read_buffer_.size());
    if (ws_.got_text()) {
      if (RequestStreamOpen()) FailBody(absl::InternalError(std::string(kNotBinaryFrame)));
    } else if (RequestStreamOpen()) {
      // A body error stays in the body for the handler's Read; the pieces that follow are
      // read and dropped, which keeps the close of the connection in sight.
      RequestPieceReader::Fed fed = pieces_.Feed(piece, ws_.is_message_done());
      FeedBody(fed.body);
      if (fed.end) EndBody();
    }
    read_buffer_.consume(read_buffer_.size());
    DeliverBody();
    MaybeRead();
  }

  // ---- response side ----

  void QueueHeaders(const grpcwire::Metadata& metadata) override {
    grpcwire::Fields fields = HeaderFields(metadata);
    // The call's own content type: this transport does not rewrite it to the gRPC-Web form.
    fields.emplace_back("Content-Type", request().content_type);
    for (const auto& field : fields) MarkSent(field.first);
    QueueBlockFrame(HeaderFrame(fields));
  }

  // Each frame goes out as one binary message: its prefix and bytes are written together
  // (one gather write, no copy), and frames queued together share one message. The client
  // reads the messages as one byte stream, as it must (RFC 6455 lets any sender fragment
  // and any intermediary re-frame), so fewer frames change nothing but the cost.
  void QueueMessage(std::string message, WriteDone done) override {
    Enqueue(Outgoing::Data(MovedPieces(grpcwire::FramePrefix(message.size()), std::move(message)),
                           std::move(done),
                           /*body_piece=*/true));
  }

  void QueueEnd(const grpcwire::CallStatus& status, bool headers_sent) override {
    grpcwire::Fields fields;
    if (!headers_sent) {
      // A status-only answer: the trailer frame also carries the response headers.
      if (!request().content_type.empty()) {
        fields.emplace_back("content-type", request().content_type);
      }
      for (auto& field : TrailerFields(status)) fields.push_back(std::move(field));
    } else {
      fields = UnsentTrailerFields(status);
    }
    QueueBlockFrame(TrailerFrameMessages(fields));
    Close(end_close_code_);
  }

  void QueueBlockFrame(BlockFrame frame) {
    Enqueue(Outgoing::Data(MovedPieces(std::move(frame.prefix), std::move(frame.block))));
  }

  // Ends the connection with a close frame once everything queued before it is written.
  void Close(websocket::close_code code) {
    close_code_ = code;
    Enqueue(Outgoing::Last({}, Outgoing::Kind::kClose));
  }

  // The data entries at the front of the queue go out as one message, up to a ping, the
  // close, or a header or trailer frame, which ends its message: a widely used browser
  // client reads nothing after a block frame until the next message arrives.
  WriteStart StartWrites(std::deque<Outgoing>& queue) override {
    auto done = [self = self()](error_code ec, size_t = 0) { self->Written(!ec); };
    if (queue.front().kind == Outgoing::Kind::kPing) {
      ws_.async_ping({}, [done](error_code ec) { done(ec); });
      return {1};
    }
    if (queue.front().kind == Outgoing::Kind::kClose) {
      // RFC 6455 section 5.5.1: nothing is sent after a close frame, pings included.
      StopPinging();
      ws_.set_option(websocket::stream_base::timeout{kCloseHandshakeTimeout,
                                                     websocket::stream_base::none(), false});
      ws_.async_close(close_code_, [done](error_code ec) { done(ec); });
      return {1};
    }
    write_buffers_.clear();
    size_t count = 0;
    for (const Outgoing& entry : queue) {
      if (entry.kind != Outgoing::Kind::kData) break;
      entry.AppendTo(write_buffers_);
      ++count;
      if (entry.end || !entry.body_piece) break;
    }
    // A view, not the vector: the write operation keeps a copy of the sequence it is given.
    ws_.async_write(boost::span<const asio::const_buffer>(write_buffers_), done);
    return {count};
  }

  void OnWritten(const Outgoing& sent) override {
    if (sent.kind == Outgoing::Kind::kPing) ping_queued_ = false;
    if (sent.body_piece) count_start_ = Clock::now();
  }

  // ---- ends ----

  void OnEnded() override { CloseSocket(); }
  void OnAborted() override { CloseSocket(); }

  void CloseSocket() {
    StopPinging();
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<tcp::socket> ws_;
  http::request<http::empty_body> upgrade_;
  WebSocketContext context_;
  beast::flat_buffer first_message_;
  Phase phase_ = Phase::kHandshake;

  asio::steady_timer ping_timer_;
  bool pinging_ = false;
  bool ping_queued_ = false;
  Clock::time_point count_start_;

  beast::flat_buffer read_buffer_;
  bool reading_ = false;
  RequestPieceReader pieces_;
  websocket::close_code close_code_ = websocket::close_code::normal;
  // The close that follows the trailer frame: normal, unless the call was refused.
  websocket::close_code end_close_code_ = websocket::close_code::normal;
  std::vector<asio::const_buffer> write_buffers_;  // of the message being written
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

// What every call has whatever transport carries it: the request body (deframing, the text
// form, the message limit, its first error), the deadline, the cancellation, the response
// headers held until the first message, the write queue, the end, and the call's one state.
// A transport derives from it and adds only what differs: how request bytes arrive, how
// queued bytes go out, and what happens to the connection once the call is over.
//
// Everything below runs on the call's executor (its connection's I/O thread, the only one
// that runs its io_context), which the ServerCall methods reach from wherever they are
// called.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "grpcweb/cancellation.h"
#include "grpcweb/codec.h"
#include "grpcweb/request_body.h"
#include "grpcwire/call.h"

namespace grpcweb {

// Where a call is in its life. The transitions, each in one place of CallCore:
//   kOpen        -> kHeadersSent  the response headers are queued (SendHeaders or a Write)
//   kOpen|kHeadersSent -> kEnding the end is queued (Finish, the deadline, a refusal)
//   kEnding      -> kEnded        the end has been written
//   any but kEnded -> kAborted    the connection broke or the client left
// A body error changes no state: it waits in the request body for the handler's Read.
enum class CallState { kOpen, kHeadersSent, kEnding, kEnded, kAborted };

// The pieces of one write, each string moved in. A braced list would copy them all, and a
// response message is not copied on its way out.
template <class... Strings>
std::vector<std::string> MovedPieces(Strings&&... strings) {
  std::vector<std::string> pieces;
  pieces.reserve(sizeof...(strings));
  (pieces.emplace_back(std::forward<Strings>(strings)), ...);
  return pieces;
}

// The connection of one call, as the call knows it.
struct CallConnection {
  boost::asio::any_io_executor executor;
  std::string peer;           // host:port
  std::string local_address;  // host:port of the listening socket
  std::shared_ptr<grpcwire::ConnectionMemo> memo;
};

class CallCore : public grpcwire::ServerCall, public std::enable_shared_from_this<CallCore> {
 public:
  explicit CallCore(CallConnection connection);

  // ---- ServerCall ----
  const std::string& method() const override { return request_.method; }
  const grpcwire::Metadata& metadata() const override { return request_.metadata; }
  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    return deadline_;
  }
  const std::string& peer() const override { return connection_.peer; }
  const std::string& local_address() const override { return connection_.local_address; }
  grpcwire::ConnectionMemo& connection_memo() override { return *connection_.memo; }
  boost::asio::any_io_executor executor() const override { return connection_.executor; }
  void Read(ReadDone done) override;
  bool request_complete() const override {
    return request_complete_.load(std::memory_order_acquire);
  }
  std::vector<std::string> TakeRequest() override { return body_.TakeAll(); }
  void SendHeaders(grpcwire::Metadata headers) override;
  void Write(std::string message, WriteDone done) override;
  void Finish(grpcwire::CallStatus status) override;
  void OnCancel(std::function<void()> on_cancel) override;
  bool cancelled() const override { return cancellation_.cancelled(); }

 protected:
  // Bytes written to the connection together, in order.
  struct Outgoing {
    enum class Kind { kData, kPing, kClose };
    Kind kind = Kind::kData;
    std::vector<std::string> pieces;
    WriteDone done;           // told whether the bytes reached the connection
    bool body_piece = false;  // carries response body bytes
    bool end = false;         // the last of the call: once written, the call has ended

    static Outgoing Data(std::vector<std::string> pieces, WriteDone done = nullptr,
                         bool body_piece = false) {
      Outgoing out;
      out.pieces = std::move(pieces);
      out.done = std::move(done);
      out.body_piece = body_piece;
      return out;
    }
    // The call's last bytes, or (kClose) the close that follows them.
    static Outgoing Last(std::vector<std::string> pieces, Kind kind = Kind::kData) {
      Outgoing out;
      out.kind = kind;
      out.pieces = std::move(pieces);
      out.end = true;
      return out;
    }
    static Outgoing Control(Kind kind) {
      Outgoing out;
      out.kind = kind;
      return out;
    }
    // Adds the pieces to a gather write.
    void AppendTo(std::vector<boost::asio::const_buffer>& buffers) const {
      for (const std::string& piece : pieces) buffers.emplace_back(piece.data(), piece.size());
    }
  };

  // ---- what a transport provides ----

  // Queue the response headers (with `metadata`); call MarkSent for each name sent.
  virtual void QueueHeaders(const grpcwire::Metadata& metadata) = 0;
  // Queue one response message; the headers are already queued.
  virtual void QueueMessage(std::string message, WriteDone done) = 0;
  // Queue the end of the call, the last entry marked `end`. `headers_sent`: the response
  // headers are already queued (else the answer is a status only).
  virtual void QueueEnd(const grpcwire::CallStatus& status, bool headers_sent) = 0;
  // Start writing the front entries of `queue` (at least one, the last of them at most the
  // one marked `end`) in one write. Gives how many it took, and whether their bytes have
  // gone out already; if not, it calls Written once when done.
  struct WriteStart {
    size_t entries = 0;
    bool written = false;
  };
  virtual WriteStart StartWrites(std::deque<Outgoing>& queue) = 0;
  // Start a read from the connection if the call's state asks for one.
  virtual void MaybeRead() = 0;
  // The end has been written (state kEnded).
  virtual void OnEnded() = 0;
  // The connection is over (state kAborted): release it.
  virtual void OnAborted() = 0;
  // After each successful write, for a transport's own bookkeeping.
  virtual void OnWritten(const Outgoing&) {}

  // ---- for transports ----

  // The request has become a call: remember it and start its deadline. Once only, before
  // the handler sees the call.
  void Begin(CallRequest request);
  // Request bytes as they arrive; an error stays in the body for the handler's Read.
  void FeedBody(std::string_view bytes);
  // The request stream has ended (the HTTP body is complete, the WebSocket end marker).
  void EndBody();
  // The request stream cannot go on (a broken HTTP body, a text WebSocket message).
  void FailBody(absl::Status status);
  // Hands what the body holds to the outstanding Read, if any.
  void DeliverBody() { body_.Deliver(); }
  // Ends the call from the transport (the deadline): the handler hears of it through its
  // cancellation callback.
  void EndFromTransport(grpcwire::CallStatus status);
  // Ends the call without telling a handler (a call no handler was given).
  void End(grpcwire::CallStatus status) { DoFinish(std::move(status), false); }
  // The client left or the connection broke.
  void ConnectionLost();

  void Enqueue(Outgoing outgoing);
  // `written`: the bytes of the entries being written reached the connection.
  void Written(bool written);

  // Records that a response header with this name has been sent.
  void MarkSent(std::string_view name);
  // The trailer fields of `status` not already sent as headers.
  grpcwire::Fields UnsentTrailerFields(const grpcwire::CallStatus& status) const;

  CallState state() const { return state_; }
  bool ended_or_ending() const { return state_ >= CallState::kEnding; }
  const CallRequest& request() const { return request_; }
  const RequestBody& body() const { return body_; }
  bool writing() const { return writing_ > 0; }
  // Posts `done(false)` for a write that never happens.
  void FailWrite(WriteDone done);

 private:
  Cancellation::Defer Later();
  template <class Step>
  void OnExecutor(Step step);
  void DoRead(ReadDone done);
  void DoSendHeaders(const grpcwire::Metadata& headers);
  void DoWrite(std::string message, WriteDone done);
  // `deliver_later`: an outstanding Read hears of the end in a task of its own.
  void DoFinish(grpcwire::CallStatus status, bool deliver_later);
  void WriteNext();

  CallConnection connection_;
  CallRequest request_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  boost::asio::steady_timer deadline_timer_;
  RequestBody body_;
  // Set on the executor, read from any thread.
  std::atomic<bool> request_complete_{false};
  // ServerCall methods posted to the executor and not yet run there.
  std::atomic<int> posted_steps_{0};
  Cancellation cancellation_;
  CallState state_ = CallState::kOpen;
  std::vector<std::string> sent_names_;  // lower case; a handful, searched in turn
  std::deque<Outgoing> outgoing_;
  size_t writing_ = 0;         // how many front entries of outgoing_ are being written
  bool write_posted_ = false;  // a WriteNext is posted to the executor
};

}  // namespace grpcweb

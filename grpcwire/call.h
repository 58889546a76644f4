// The in-process call object: one gRPC call as the front door hands it to a handler,
// whichever transport (gRPC-Web over HTTP/1.1, or WebSocket) carried it, and what the relay
// takes from it. The transport has already applied a gRPC server's request rules (content
// type, reserved names, grpc-timeout, -bin decoding, the per-message receive limit), so a
// handler sees only well-formed calls. This header knows nothing of orbels.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace grpcwire {

// Metadata as gRPC carries it: lower-case names, each with its values in order.
// Values of "-bin" names are the decoded bytes.
using Metadata = std::multimap<std::string, std::string>;

// How a call ended, as its caller sees it.
struct CallStatus {
  absl::StatusCode code = absl::StatusCode::kOk;  // gRPC's codes, which absl shares
  std::string message;  // plain text; transports percent-encode it on the wire
  std::string details;  // grpc-status-details-bin, raw bytes; empty for none
  Metadata trailers;    // trailer metadata

  // The code and message of `status`, no details or trailers.
  static CallStatus FromStatus(const absl::Status& status) {
    return CallStatus{status.code(), std::string(status.message()), {}, {}};
  }
};

// Facts about the peer of one client connection, remembered for the connection's life
// and never longer (ports are reused). Shared by every call on the connection.
class ConnectionMemo {
 public:
  std::optional<std::string> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  // Holds `value` until the connection and every call on it are gone (a count of the
  // caller's connections, say).
  void Keep(std::shared_ptr<void> value) {
    std::lock_guard lock(mu_);
    kept_.push_back(std::move(value));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::vector<std::shared_ptr<void>> kept_;
};

// One call, server side. Every method may be called from any thread; the calls made from
// one thread take effect in their order (on the call's executor, with nothing posted
// ahead, before the method returns). Completion callbacks run on the call's own executor
// (never inline inside the method that started them) and must not block. At most one Read
// and one Write are outstanding at a time; a Write's callback comes when the bytes have
// been handed to the connection, so a client that stops reading stops the producer
// instead of growing a queue.
class ServerCall {
 public:
  virtual ~ServerCall() = default;

  // "/package.Service/Method", the URL path unchanged.
  virtual const std::string& method() const = 0;
  // The request metadata, with "content-type" (rewritten to the application/grpc form)
  // and ":authority" added, and "x-orbel-remoteaddr" holding the front door's value.
  virtual const Metadata& metadata() const = 0;
  // From grpc-timeout, if the caller sent one.
  virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
  // The TCP peer as host:port.
  virtual const std::string& peer() const = 0;
  // The local address of the listening socket as host:port.
  virtual const std::string& local_address() const = 0;
  virtual ConnectionMemo& connection_memo() = 0;
  // Where the call's callbacks run. A handler that does I/O of its own for the call does it
  // on this executor's context, so that the call stays on one thread.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Reads the next request message. `done` gets a message, std::nullopt at the end of
  // the request stream, or an error status (message over the limit, malformed framing,
  // transport failure, cancellation).
  using ReadDone = std::function<void(absl::StatusOr<std::optional<std::string>>)>;
  virtual void Read(ReadDone done) = 0;
  // True once the request stream has ended cleanly with every message here: each Read
  // from then on completes without waiting for the client. It never turns false again.
  virtual bool request_complete() const = 0;
  // Once request_complete(), called on the call's executor with no Read outstanding: the
  // messages no Read has taken, all at once, in order; a Read after it gives the end of
  // the stream.
  virtual std::vector<std::string> TakeRequest() = 0;

  // Sends the response headers now instead of with the first message. Once only.
  virtual void SendHeaders(Metadata headers) = 0;
  // Sends one response message (unframed bytes). `done(false)` means the caller is gone.
  using WriteDone = std::function<void(bool ok)>;
  virtual void Write(std::string message, WriteDone done) = 0;
  // Ends the call. Later calls of Write or Finish are ignored.
  virtual void Finish(CallStatus status) = 0;

  // `on_cancel` runs once, on the call's executor, when the caller goes away or the
  // deadline passes before Finish. Registering after that runs it at once (posted).
  virtual void OnCancel(std::function<void()> on_cancel) = 0;
  virtual bool cancelled() const = 0;
};

// What a transport hands its calls to.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // Must return promptly: long work goes elsewhere and finishes the call later.
  virtual void Handle(std::shared_ptr<ServerCall> call) = 0;
};

}  // namespace grpcwire

#include "relay/relay.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "grpcwire/executor.h"
#include "grpcwire/metadata.h"
#include "quorutils/other.h"

namespace relay {
namespace {

// Fields of the page's HTTP/1.1 connection, not of its call: HTTP/2 forbids them (RFC 9113
// section 8.2.2), and an orbel's server resets a stream that carries one. "te" is among
// them too, and gRPC's own name: the sender sets it.
bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// One forwarded call: the caller's ServerCall on one side, a call to the orbel on the
// other, both on the caller's I/O thread. Requests go one message at a time: the next is
// read from the caller once the last has gone to the orbel's connection. Answers are handed
// to the caller as they come, within kResponseReadAhead messages and
// kResponseReadAheadBytes not yet written; past that they wait here and the orbel's stream
// is paused, so that it can send at most one window (and what one read of the connection
// already holds) more. A slow reader on either side slows the other instead of filling
// memory.
class OrbelCall : public H2CallObserver, public std::enable_shared_from_this<OrbelCall> {
 public:
  static void Start(std::shared_ptr<grpcwire::ServerCall> call, std::shared_ptr<OrbelLink> link,
                    RelayRequest request) {
    std::shared_ptr<OrbelCall> relay(new OrbelCall(std::move(call), std::move(link),
                                                   std::move(request.on_unimplemented),
                                                   std::move(request.hold)));
    // On the call's executor: at once from a front door's handler, which runs there.
    boost::asio::any_io_executor executor = relay->call_->executor();
    if (grpcwire::RunningInThisThread(executor)) {
      return relay->Begin(request.metadata, std::move(request.added));
    }
    boost::asio::post(executor, [relay = std::move(relay), request = std::move(request)]() mutable {
      relay->Begin(request.metadata, std::move(request.added));
    });
  }

 private:
  enum class Request { kReading, kSending, kEnded };

  OrbelCall(std::shared_ptr<grpcwire::ServerCall> call, std::shared_ptr<OrbelLink> link,
            std::function<void()> on_unimplemented, std::shared_ptr<void> hold)
      : call_(std::move(call)),
        link_(std::move(link)),
        on_unimplemented_(std::move(on_unimplemented)),
        hold_(std::move(hold)) {}

  void Begin(const OutgoingMetadata& metadata, grpcwire::Fields added) {
    outgoing_.path = call_->method();
    outgoing_.metadata.reserve(metadata.size() + added.size());
    for (const auto* entry : metadata) outgoing_.metadata.emplace_back(entry->first, entry->second);
    for (auto& entry : added) outgoing_.metadata.push_back(std::move(entry));
    if (std::optional<std::chrono::steady_clock::time_point> deadline = call_->deadline()) {
      outgoing_.timeout = *deadline - std::chrono::steady_clock::now();
    }
    std::weak_ptr<OrbelCall> weak = shared_from_this();
    call_->OnCancel([weak] {
      if (std::shared_ptr<OrbelCall> relay = weak.lock()) relay->EndBothWays();
    });
    // A request that is all here goes out with the call's headers, in one write, its last
    // message carrying the half-close. A request still arriving starts the call at once,
    // for an orbel that answers before it is asked.
    if (call_->request_complete()) {
      outgoing_.messages = call_->TakeRequest();
      outgoing_.half_closed = true;
      request_ = Request::kEnded;
      return OpenStream();
    }
    OpenStream();
    ReadFromCaller();
  }

  void OpenStream() {
    // The orbel's side may answer on its own thread before the stream is stored here.
    std::lock_guard lock(mu_);
    if (response_over_) return;  // the caller has gone already
    stream_ = link_->Open(call_->executor(), std::move(outgoing_), shared_from_this());
  }

  // Request relay: caller to orbel.

  void ReadFromCaller() {
    call_->Read([self = shared_from_this()](absl::StatusOr<std::optional<std::string>> result) {
      self->OnCallerRead(std::move(result));
    });
  }

  void OnCallerRead(absl::StatusOr<std::optional<std::string>> result) {
    std::unique_lock lock(mu_);
    if (request_ != Request::kReading) return;  // ended
    if (!result.ok()) {
      lock.unlock();
      EndBothWays();
      FinishCaller(grpcwire::CallStatus::FromStatus(absl::InternalError(
          absl::StrCat("failed proxying s2c: ", quorutils::GrpcErrorText(result.status())))));
      return;
    }
    if (!result->has_value()) {
      request_ = Request::kEnded;
      lock.unlock();
      stream_->CloseSend();
      return;
    }
    request_ = Request::kSending;
    lock.unlock();
    stream_->Send(std::move(**result));
  }

  void OnRequestSent() override {
    std::unique_lock lock(mu_);
    if (request_ != Request::kSending) return;
    request_ = Request::kReading;
    lock.unlock();
    ReadFromCaller();
  }

  // Response relay: orbel to caller.

  void OnHeaders(grpcwire::Metadata headers) override {
    std::lock_guard lock(mu_);
    headers_ = std::move(headers);
  }

  void OnMessage(std::string message) override {
    std::unique_lock lock(mu_);
    if (response_over_) return;
    if (!waiting_.empty() || !ReadAheadRoomLocked()) {
      waiting_.push_back(std::move(message));
      return;
    }
    HandOverLocked(std::move(message));
    if (!ReadAheadRoomLocked() && !paused_) {
      paused_ = true;
      lock.unlock();
      stream_->Pause();
    }
  }

  bool ReadAheadRoomLocked() const {
    return unwritten_messages_ < kResponseReadAhead && unwritten_bytes_ < kResponseReadAheadBytes;
  }

  // Handed over under the lock (the call only queues it, its callback comes later), so
  // that the orbel's order is kept.
  void HandOverLocked(std::string message) {
    size_t size = message.size();
    ++unwritten_messages_;
    unwritten_bytes_ += size;
    // Headers go out with the first message; an orbel that sends none sends no headers.
    if (headers_) call_->SendHeaders(*std::exchange(headers_, std::nullopt));
    call_->Write(std::move(message), [self = shared_from_this(), size](bool written) {
      self->OnCallerWritten(written, size);
    });
  }

  void OnCallerWritten(bool ok, size_t size) {
    std::unique_lock lock(mu_);
    --unwritten_messages_;
    unwritten_bytes_ -= size;
    if (response_over_) return;
    if (!ok) {
      lock.unlock();
      return EndBothWays();  // the caller is gone
    }
    while (!waiting_.empty() && ReadAheadRoomLocked()) {
      HandOverLocked(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    if (waiting_.empty() && status_) {
      grpcwire::CallStatus status = std::move(*status_);
      status_.reset();
      lock.unlock();
      return FinishCaller(std::move(status));
    }
    if (!paused_ || !waiting_.empty() || !ReadAheadRoomLocked()) return;
    paused_ = false;
    lock.unlock();
    stream_->Resume();
  }

  void OnClose(grpcwire::CallStatus status) override {
    // The orbel's OK is the relay's normal end: the caller gets the plain OK, without a
    // message or details the orbel attached to it (some servers send "OK" as the message),
    // and with the orbel's trailer metadata.
    if (status.code == absl::StatusCode::kOk) {
      status.message.clear();
      status.details.clear();
    } else if (status.code == absl::StatusCode::kUnimplemented && on_unimplemented_) {
      on_unimplemented_();
    }
    std::unique_lock lock(mu_);
    request_ = Request::kEnded;
    if (!waiting_.empty()) {
      // The rest of the answer waits for the caller; the status follows it.
      status_ = std::move(status);
      return;
    }
    lock.unlock();
    FinishCaller(std::move(status));
  }

  // The caller went away, its deadline passed or its request broke: the orbel's call is
  // cancelled.
  void EndBothWays() {
    {
      std::lock_guard lock(mu_);
      if (response_over_) return;
      response_over_ = true;
      request_ = Request::kEnded;
      waiting_.clear();
      status_.reset();
      if (!stream_) return;
    }
    stream_->Cancel();
  }

  void FinishCaller(grpcwire::CallStatus status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    call_->Finish(std::move(status));
  }

  const std::shared_ptr<grpcwire::ServerCall> call_;
  const std::shared_ptr<OrbelLink> link_;
  const std::function<void()> on_unimplemented_;
  // Whatever the sender counts the call by, until the relay ends.
  const std::shared_ptr<void> hold_;
  // The call as it will be opened; a whole request's messages gather here first.
  OrbelCallRequest outgoing_;

  std::mutex mu_;
  std::shared_ptr<OrbelStream> stream_;  // set once, under the lock
  Request request_ = Request::kReading;
  std::optional<grpcwire::Metadata> headers_;  // until the first message takes them
  // Answers handed to the caller and not yet written, and their bytes; answers past the
  // bound, and the status that follows them.
  size_t unwritten_messages_ = 0;
  size_t unwritten_bytes_ = 0;
  std::list<std::string> waiting_;  // a list: a call that never waits allocates none
  std::optional<grpcwire::CallStatus> status_;
  bool paused_ = false;
  bool response_over_ = false;  // the caller is gone: nothing more goes to it
  bool finished_ = false;
};

}  // namespace

void Relay(std::shared_ptr<grpcwire::ServerCall> call, std::shared_ptr<OrbelLink> link,
           RelayRequest request) {
  OrbelCall::Start(std::move(call), std::move(link), std::move(request));
}

absl::StatusOr<OutgoingMetadata> ForwardedMetadata(const grpcwire::Metadata& metadata,
                                                   std::span<const std::string_view> own_names) {
  OutgoingMetadata out;
  out.reserve(metadata.size());
  for (const auto& entry : metadata) {
    const auto& [name, value] = entry;
    if (name == "user-agent" || IsConnectionSpecific(name) || grpcwire::IsReservedName(name)) {
      continue;
    }
    // What the sender sets itself (the daemon's credential for the orbel) replaces whatever
    // the caller sent.
    if (std::find(own_names.begin(), own_names.end(), name) != own_names.end()) continue;
    // A name or value that gRPC holds illegal is refused here, naming it: the orbel's gRPC
    // server would only reset the stream.
    if (!grpcwire::IsLegalMetadataName(name)) {
      return absl::InvalidArgumentError(
          absl::StrCat("metadata name ", quorutils::Quote(name), " is not allowed"));
    }
    if (!grpcwire::IsLegalMetadataValue(name, value)) {
      return absl::InvalidArgumentError(
          absl::StrCat("value of metadata ", quorutils::Quote(name), " is not allowed"));
    }
    out.push_back(&entry);
  }
  return out;
}

}  // namespace relay

#include "portal_v1/forward.h"

#include <grpc/grpc.h>
#include <grpc/slice.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/slice.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "portal_v1/log.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

// Names that gRPC sets on a call itself and that must not be copied between calls.
bool IsReservedName(std::string_view name) {
  return name.starts_with(":") || name.starts_with("grpc-") || name == "content-type" ||
         name == "te";
}

grpc_slice ViewSlice(std::string_view text) {
  return grpc_slice_from_static_buffer(text.data(), text.size());
}

grpcweb::Metadata FromGrpc(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  grpcweb::Metadata out;
  for (const auto& [name, value] : metadata) {
    std::string_view name_view(name.data(), name.size());
    if (IsReservedName(name_view)) continue;
    out.emplace(std::string(name_view), std::string(value.data(), value.size()));
  }
  return out;
}

// The message moves into the buffer without a copy: the slice owns the string.
grpc::ByteBuffer ToByteBuffer(std::string message) {
  auto* holder = new std::string(std::move(message));
  grpc::Slice slice(
      holder->data(), holder->size(), [](void* p) { delete static_cast<std::string*>(p); }, holder);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromByteBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// One forwarded call: the caller's ServerCall on one side, a bidirectional call to the
// orbel on the other. Requests go one message at a time. Answers are read ahead of the
// caller's writes, so that the front door can send several in one socket write, but only
// within kResponseReadAhead messages and kResponseReadAheadBytes: a slow reader on either
// side slows the other instead of filling memory.
//
// gRPC ends the outgoing call (OnDone) only after both holds are released: the request
// hold when the caller-to-orbel relay has ended, the response hold when the
// orbel-to-caller relay has.
class OrbelCall : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                  public std::enable_shared_from_this<OrbelCall> {
 public:
  static void Start(std::shared_ptr<grpcweb::ServerCall> call, InstanceRegistry::Route route,
                    const OutgoingMetadata& metadata) {
    std::string token = std::move(route.token);
    std::shared_ptr<OrbelCall> relay(new OrbelCall(std::move(call), std::move(route)));
    relay->Begin(metadata, token);
  }

 private:
  enum class Request { kReading, kWriting, kWritingLast, kClosing, kEnded };

  OrbelCall(std::shared_ptr<grpcweb::ServerCall> call, InstanceRegistry::Route route)
      : call_(std::move(call)),
        channel_(std::move(route.channel)),
        in_flight_(std::move(route.in_flight)),
        stub_(channel_) {}

  void Begin(const OutgoingMetadata& metadata, const std::string& token) {
    for (const auto* entry : metadata) context_.AddMetadata(entry->first, entry->second);
    if (!token.empty()) context_.AddMetadata(kOrbelTokenKey, token);
    if (std::optional<std::chrono::steady_clock::time_point> deadline = call_->deadline()) {
      context_.set_deadline(std::chrono::system_clock::now() +
                            (*deadline - std::chrono::steady_clock::now()));
    }
    // A request that is all here goes out in as few operations as gRPC allows: the
    // call's headers with its first message, the half-close with its last. A request still
    // arriving starts the call at once, for an orbel that answers before it is asked.
    whole_request_ = call_->request_complete();
    if (whole_request_) context_.set_initial_metadata_corked(true);
    self_ = shared_from_this();
    stub_.PrepareBidiStreamingCall(&context_, call_->method(), grpc::StubOptions(), this);
    AddHold();  // the request relay
    AddHold();  // the response relay
    std::weak_ptr<OrbelCall> weak = self_;
    call_->OnCancel([weak] {
      if (std::shared_ptr<OrbelCall> relay = weak.lock()) relay->CallerGone();
    });
    StartCall();
    ReadFromCaller();
  }

  // Request relay: caller to orbel.

  void ReadFromCaller() {
    call_->Read([self = shared_from_this()](absl::StatusOr<std::optional<std::string>> result) {
      self->OnCallerRead(std::move(result));
    });
  }

  void OnCallerRead(absl::StatusOr<std::optional<std::string>> result) {
    std::unique_lock lock(mu_);
    if (request_ != Request::kReading) return;  // the call ended meanwhile
    if (!result.ok()) {
      request_ = Request::kEnded;
      lock.unlock();
      FinishCaller(grpcweb::CallStatus::FromStatus(absl::InternalError(
          absl::StrCat("failed proxying s2c: ", quorutils::GrpcErrorText(result.status())))));
      context_.TryCancel();
      RemoveHold();
      return;
    }
    if (!result->has_value()) {
      if (held_message_.Valid()) {
        // The held message is the last: it carries the half-close.
        request_ = Request::kWritingLast;
        lock.unlock();
        request_message_.Swap(&held_message_);
        StartWriteLast(&request_message_, grpc::WriteOptions());
        return;
      }
      request_ = Request::kClosing;
      lock.unlock();
      StartWritesDone();
      return;
    }
    grpc::ByteBuffer message = ToByteBuffer(std::move(**result));
    if (whole_request_) {
      // Each message is held until the next read tells whether it is the last; that read
      // waits for nothing, since the whole request is here. The one held before, if any,
      // goes now.
      held_message_.Swap(&message);
      if (!message.Valid()) {
        lock.unlock();
        ReadFromCaller();
        return;
      }
    }
    request_ = Request::kWriting;
    lock.unlock();
    request_message_.Swap(&message);
    StartWrite(&request_message_);
  }

  void OnWriteDone(bool ok) override {
    // Sent: a call that waits for its caller's next message holds no copy of this one.
    request_message_.Clear();
    std::unique_lock lock(mu_);
    // A failed send means the orbel's side is over: its status comes with OnDone.
    if (!ok || response_over_ || request_ == Request::kWritingLast) {
      request_ = Request::kEnded;
      lock.unlock();
      RemoveHold();
      return;
    }
    request_ = Request::kReading;
    lock.unlock();
    ReadFromCaller();
  }

  void OnWritesDoneDone(bool) override {
    {
      std::lock_guard lock(mu_);
      request_ = Request::kEnded;
    }
    RemoveHold();
  }

  // Ends the request relay when the response relay or the caller is done; a read still
  // outstanding on the caller is abandoned.
  void EndRequestRelay() {
    std::unique_lock lock(mu_);
    response_over_ = true;
    if (request_ != Request::kReading) return;  // its pending step ends it
    request_ = Request::kEnded;
    lock.unlock();
    RemoveHold();
  }

  // Response relay: orbel to caller.

  void OnReadInitialMetadataDone(bool ok) override {
    // Reads start only now, so that no message can come before the headers.
    {
      std::lock_guard lock(mu_);
      response_relay_over_ = !ok;
      reading_response_ = ok;
    }
    if (ok) {
      StartRead(&response_message_);
    } else {
      EndResponseRelay();
    }
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mu_);
    reading_response_ = false;
    if (response_relay_over_) return;  // the caller failed meanwhile: drop the message
    if (!ok) {
      response_relay_over_ = true;
      lock.unlock();
      return EndResponseRelay();
    }
    std::string message = FromByteBuffer(response_message_);
    response_message_.Clear();  // the caller's copy is the only one while it drains
    size_t size = message.size();
    ++unwritten_messages_;
    unwritten_bytes_ += size;
    // Headers go out with the first message; an orbel that sends none sends no headers.
    if (!headers_sent_) {
      headers_sent_ = true;
      call_->SendHeaders(FromGrpc(context_.GetServerInitialMetadata()));
    }
    // Handed over under the lock (the call only queues it, its callback comes later), so
    // that a read resumed by an earlier write cannot pass it: the orbel's order is kept.
    call_->Write(std::move(message), [self = shared_from_this(), size](bool written) {
      self->OnCallerWritten(written, size);
    });
    // Read the next one unless the bound is reached; the caller's writes resume it.
    bool read_on = ReadAheadRoomLocked();
    reading_response_ = read_on;
    lock.unlock();
    if (read_on) StartRead(&response_message_);
  }

  bool ReadAheadRoomLocked() const {
    return unwritten_messages_ < kResponseReadAhead && unwritten_bytes_ < kResponseReadAheadBytes;
  }

  void OnCallerWritten(bool ok, size_t size) {
    std::unique_lock lock(mu_);
    --unwritten_messages_;
    unwritten_bytes_ -= size;
    if (response_relay_over_) return;
    if (!ok) {
      response_relay_over_ = true;
      lock.unlock();
      context_.TryCancel();
      return EndResponseRelay();
    }
    if (reading_response_ || !ReadAheadRoomLocked()) return;
    reading_response_ = true;
    lock.unlock();
    StartRead(&response_message_);
  }

  void EndResponseRelay() {
    EndRequestRelay();
    RemoveHold();
  }

  void CallerGone() {
    context_.TryCancel();
    EndRequestRelay();
  }

  void OnDone(const grpc::Status& status) override {
    grpcweb::CallStatus out;
    out.code = static_cast<absl::StatusCode>(status.error_code());
    out.message = status.error_message();
    out.details = status.error_details();
    out.trailers = FromGrpc(context_.GetServerTrailingMetadata());
    FinishCaller(std::move(out));
    // gRPC's reference goes last: the call may end here, on gRPC's thread, which the
    // registry's channel allows.
    std::shared_ptr<OrbelCall> self = std::move(self_);
  }

  void FinishCaller(grpcweb::CallStatus status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    call_->Finish(std::move(status));
  }

  const std::shared_ptr<grpcweb::ServerCall> call_;
  const std::shared_ptr<grpc::Channel> channel_;
  // Counts this call on the orbel's instance until the relay is released.
  const std::shared_ptr<void> in_flight_;
  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_message_;   // the one message in flight to the orbel
  // The request was all here when the call began: each message is held (held_message_
  // is then valid) until the next read shows whether it is the last.
  bool whole_request_ = false;
  grpc::ByteBuffer held_message_;
  grpc::ByteBuffer response_message_;  // the one read outstanding from the orbel
  bool headers_sent_ = false;          // response relay only

  std::mutex mu_;
  Request request_ = Request::kReading;
  bool response_over_ = false;
  bool finished_ = false;
  // Response relay: a read from the orbel is outstanding; the relay has ended; the
  // messages handed to the caller and not yet written, and their bytes.
  bool reading_response_ = false;
  bool response_relay_over_ = false;
  size_t unwritten_messages_ = 0;
  size_t unwritten_bytes_ = 0;
  std::shared_ptr<OrbelCall> self_;  // gRPC's reference, dropped in OnDone
};

}  // namespace

absl::StatusOr<OutgoingMetadata> ForwardedMetadata(const grpcweb::Metadata& metadata) {
  OutgoingMetadata out;
  out.reserve(metadata.size());
  for (const auto& entry : metadata) {
    const auto& [name, value] = entry;
    if (name == "user-agent" || name == "connection" || IsReservedName(name)) continue;
    // The daemon's own credential for the orbel replaces whatever the caller sent.
    if (name == kOrbelTokenKey) continue;
    // gRPC ends the whole process on a name or value it finds illegal.
    if (!grpc_header_key_is_legal(ViewSlice(name))) {
      return absl::InvalidArgumentError(
          absl::StrCat("metadata name ", quorutils::Quote(name), " is not allowed"));
    }
    if (!grpc_is_binary_header(ViewSlice(name)) &&
        !grpc_header_nonbin_value_is_legal(ViewSlice(value))) {
      return absl::InvalidArgumentError(
          absl::StrCat("value of metadata ", quorutils::Quote(name), " is not allowed"));
    }
    out.push_back(&entry);
  }
  return out;
}

Forwarder::Forwarder(const ForwarderSettings& settings, SerialQueue& register_lock,
                     InstanceRegistry& conns)
    : listener_address_(settings.listener_address),
      launch_settings_{settings.cache_dir, settings.root_hashes},
      max_instances_per_user_(settings.max_instances_per_user),
      registerLock_(register_lock),
      conns_(conns) {}

void Forwarder::Forward(std::shared_ptr<grpcweb::ServerCall> call) {
  const std::string& listener =
      listener_address_.empty() ? call->local_address() : listener_address_;
  absl::StatusOr<AppMeta> meta =
      parseMetadata(listener, call->metadata(), &call->connection_memo());
  if (!meta.ok()) {
    call->Finish(grpcweb::CallStatus::FromStatus(meta.status()));
    return;
  }
  // Checked before the lookup: a call that can never be forwarded starts nothing.
  absl::StatusOr<OutgoingMetadata> metadata = ForwardedMetadata(call->metadata());
  if (!metadata.ok()) {
    call->Finish(grpcweb::CallStatus::FromStatus(metadata.status()));
    return;
  }
  // A running instance is reached without `registerLock`: a download or another app's
  // launch never holds up a call to an orbel that already serves.
  if (std::optional<InstanceRegistry::Route> route = conns_.Find(meta->UUID())) {
    relay(call, *meta, std::move(*route), *metadata);
    return;
  }
  registerLock_.Run([this, call = std::move(call), meta = std::move(*meta),
                     metadata = std::move(*metadata)] { dispatch(call, meta, metadata); });
}

void Forwarder::dispatch(const std::shared_ptr<grpcweb::ServerCall>& call, const AppMeta& meta,
                         const OutgoingMetadata& metadata) {
  absl::StatusOr<InstanceRegistry::Route> route = findOrbelConn(meta);
  if (!route.ok()) {
    WriteLine(absl::StrFormat("OrbelProxy: Error on dispatch %s %s", quorutils::Quote(meta.AppHash),
                              route.status().message()));
    call->Finish(grpcweb::CallStatus::FromStatus(route.status()));
    return;
  }
  relay(call, meta, std::move(*route), metadata);
}

void Forwarder::relay(const std::shared_ptr<grpcweb::ServerCall>& call, const AppMeta& meta,
                      InstanceRegistry::Route route, const OutgoingMetadata& metadata) {
  WriteLine(absl::StrFormat("Forward request %s to %s %d", call->method(), meta.AppHash, meta.UID));
  OrbelCall::Start(call, std::move(route), metadata);
}

absl::StatusOr<InstanceRegistry::Route> Forwarder::findOrbelConn(const AppMeta& meta) {
  std::string key = meta.UUID();
  // Looked up again under the lock: a launch for the same identity may just have ended.
  if (std::optional<InstanceRegistry::Route> route = conns_.Find(key)) return *std::move(route);
  // The caller's own instances are bounded; no other user's is ever stopped for them.
  bool room = conns_.MakeRoom(
      meta.UID, max_instances_per_user_, kStopGrace, [&](const std::string& description) {
        WriteLine(STDERR_FILENO,
                  absl::StrFormat("OrbelProxy: stopping %s, the least recently used of user %d, "
                                  "who is at QUOR_ORBEL_MAX_INSTANCES_PER_USER=%d",
                                  description, meta.UID, max_instances_per_user_));
      });
  if (!room) {
    return absl::ResourceExhaustedError(absl::StrFormat(
        "user %d already runs %d orbels, the limit QUOR_ORBEL_MAX_INSTANCES_PER_USER, and every "
        "one has a call in flight",
        meta.UID, max_instances_per_user_));
  }
  InstanceRegistry::Launch launch = conns_.Prepare(key, meta.UID);
  std::string token = NewOrbelToken();
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = LaunchOrbel(
      meta, launch_settings_, launch.on_exit,
      [&](std::function<bool(int)> signal, std::string description) {
        conns_.Started(launch, std::move(signal), std::move(description));
      },
      token);
  if (!channel.ok()) {
    conns_.Forget(launch);
    return channel.status();
  }
  // The line comes before the entry is visible, so that it precedes the "Forward request"
  // line of every call that finds the entry.
  std::optional<InstanceRegistry::Route> route = conns_.Store(launch, *channel, token, [&] {
    WriteLine(absl::StrFormat("The Orbel %s is running for user %d(%d)",
                              quorutils::Quote(meta.AppHash), meta.UID, meta.GetEUID()));
  });
  // An orbel that has already ended would leave an entry that nothing ever removes.
  if (!route) {
    return absl::UnknownError(
        absl::StrFormat("orbel %s ended before it could serve", quorutils::Quote(meta.AppHash)));
  }
  return *std::move(route);
}

}  // namespace portal_v1

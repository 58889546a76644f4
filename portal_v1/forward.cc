#include "portal_v1/forward.h"

#include <unistd.h>

#include <string_view>
#include <utility>

#include "absl/strings/str_format.h"
#include "portal_v1/log.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

// Names the daemon sets on every call to an orbel itself.
constexpr std::string_view kDaemonNames[] = {kOrbelTokenKey};

}  // namespace

Forwarder::Forwarder(const ForwarderSettings& settings, SerialQueue& register_lock,
                     InstanceRegistry& conns)
    : listener_address_(settings.listener_address),
      launch_settings_{settings.cache_dir, settings.root_hashes},
      max_instances_per_user_(settings.max_instances_per_user),
      registerLock_(register_lock),
      conns_(conns) {}

void Forwarder::Forward(std::shared_ptr<grpcwire::ServerCall> call) {
  const std::string& listener =
      listener_address_.empty() ? call->local_address() : listener_address_;
  absl::StatusOr<AppMeta> meta =
      parseMetadata(listener, call->metadata(), &call->connection_memo());
  if (!meta.ok()) {
    call->Finish(grpcwire::CallStatus::FromStatus(meta.status()));
    return;
  }
  // Checked before the lookup: a call that can never be forwarded starts nothing.
  absl::StatusOr<relay::OutgoingMetadata> metadata =
      relay::ForwardedMetadata(call->metadata(), kDaemonNames);
  if (!metadata.ok()) {
    call->Finish(grpcwire::CallStatus::FromStatus(metadata.status()));
    return;
  }
  // A running instance is reached without `registerLock`: a download or another app's
  // launch never holds up a call to an orbel that already serves.
  if (std::optional<InstanceRegistry::Route> route = conns_.Find(meta->UUID())) {
    forwardToInstance(call, *meta, std::move(*route), std::move(*metadata));
    return;
  }
  registerLock_.Run([this, call = std::move(call), meta = std::move(*meta),
                     metadata = std::move(*metadata)] { dispatch(call, meta, metadata); });
}

void Forwarder::dispatch(const std::shared_ptr<grpcwire::ServerCall>& call, const AppMeta& meta,
                         const relay::OutgoingMetadata& metadata) {
  absl::StatusOr<InstanceRegistry::Route> route = findOrbelConn(meta);
  if (!route.ok()) {
    WriteLine(absl::StrFormat("OrbelProxy: Error on dispatch %s %s", quorutils::Quote(meta.AppHash),
                              route.status().message()));
    call->Finish(grpcwire::CallStatus::FromStatus(route.status()));
    return;
  }
  forwardToInstance(call, meta, std::move(*route), metadata);
}

void Forwarder::forwardToInstance(const std::shared_ptr<grpcwire::ServerCall>& call,
                                  const AppMeta& meta, InstanceRegistry::Route route,
                                  relay::OutgoingMetadata metadata) {
  // Written once the request is on its way: the line moves no data, so it does not hold up
  // the forward.
  std::string line =
      absl::StrFormat("Forward request %s to %s %d", call->method(), meta.AppHash, meta.UID);
  relay::RelayRequest request;
  request.metadata = std::move(metadata);
  if (!route.token.empty()) request.added.emplace_back(kOrbelTokenKey, std::move(route.token));
  // The log says what the usual cause is.
  request.on_unimplemented = [method = call->method(), app_name = meta.AppName,
                              app_hash = meta.AppHash] {
    WriteLine(STDERR_FILENO,
              absl::StrFormat("OrbelProxy: the orbel does not serve %s (app %s, orbel %s): "
                              "it answered UNIMPLEMENTED; compare the package and service of "
                              "the page's proto with the orbel's",
                              method, quorutils::Quote(app_name), app_hash));
  };
  // Counts the call on its instance until the relay ends.
  request.hold = std::move(route.in_flight);
  relay::Relay(call, std::move(route.link), std::move(request));
  WriteLine(line);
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
  absl::StatusOr<std::string> address = LaunchOrbel(
      meta, launch_settings_, launch.on_exit,
      [&](std::function<bool(int)> signal, std::string description) {
        conns_.Started(launch, std::move(signal), std::move(description));
      },
      token);
  if (!address.ok()) {
    conns_.Forget(launch);
    return address.status();
  }
  auto link = std::make_shared<relay::OrbelLink>(*std::move(address));
  // The line comes before the entry is visible, so that it precedes the "Forward request"
  // line of every call that finds the entry.
  std::optional<InstanceRegistry::Route> route = conns_.Store(launch, std::move(link), token, [&] {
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

// The forwarding handler: every call that is not the daemon's own goes to the orbel
// instance of its app identity, launched on first use, and the relay (relay/relay.h) carries
// it there.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcwire/call.h"
#include "portal_v1/appmeta.h"
#include "portal_v1/denylist.h"
#include "portal_v1/launch.h"
#include "portal_v1/registry.h"
#include "portal_v1/serial_queue.h"
#include "relay/relay.h"

namespace portal_v1 {

class ExecutableCache;

inline constexpr size_t kDefaultMaxInstancesPerUser = 16;
// How long an instance stopped to make room has to end before it is killed.
inline constexpr std::chrono::seconds kStopGrace{2};

struct ForwarderSettings {
  // The executable cache.
  std::string cache_dir;
  // The front door's own address, host:port; empty means the address each call names.
  std::string listener_address;
  // SHA-256 digests of the orbels that a caller other than root may run as root.
  std::vector<std::string> root_hashes;
  // Started orbels per calling user (QUOR_ORBEL_MAX_INSTANCES_PER_USER).
  size_t max_instances_per_user = kDefaultMaxInstancesPerUser;
  // The record of which origins served each executable: a page's call launches only an
  // executable its own origin served, and a running one is never removed. None: no check.
  ExecutableCache* cache = nullptr;
  // Digests that are never started; none when null.
  const DenyList* denylist = nullptr;
};

class Forwarder {
 public:
  Forwarder(const ForwarderSettings& settings, SerialQueue& register_lock, InstanceRegistry& conns);

  // Serves one call; returns at once, the call ends later.
  void Forward(std::shared_ptr<grpcwire::ServerCall> call);

  // The instance of the app identity of `meta`, launching its orbel when there is none.
  // Callers hold `registerLock` (run on its queue). `origin` is the Origin of the call that
  // asks, shown in listings of the instance.
  absl::StatusOr<InstanceRegistry::Route> findOrbelConn(const AppMeta& meta,
                                                        std::string_view origin = {});

 private:
  // The rest of Forward for a call whose identity had no instance, under `registerLock`.
  void dispatch(const std::shared_ptr<grpcwire::ServerCall>& call, const AppMeta& meta,
                const relay::OutgoingMetadata& metadata);
  // Writes the "Forward request" line and starts the relay.
  void forwardToInstance(const std::shared_ptr<grpcwire::ServerCall>& call, const AppMeta& meta,
                         InstanceRegistry::Route route, relay::OutgoingMetadata metadata);

  // The front door's own address; empty means the address each call names.
  const std::string listener_address_;
  const LaunchSettings launch_settings_;
  const size_t max_instances_per_user_;
  ExecutableCache* const cache_;
  const DenyList* const denylist_;
  SerialQueue& registerLock_;
  InstanceRegistry& conns_;
};

}  // namespace portal_v1

// The forwarding handler: every call that is not the daemon's own goes to the orbel
// instance of its app identity, launched on first use, and the relay (relay/relay.h) carries
// it there.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  // Waits for the readiness waits still running.
  ~Forwarder();

  // Serves one call; returns at once, the call ends later.
  void Forward(std::shared_ptr<grpcwire::ServerCall> call);

  // The instance of the app identity of `meta`, launching its orbel when there is none and
  // waiting until it is ready. Callers hold `registerLock` (run on its queue).
  absl::StatusOr<InstanceRegistry::Route> findOrbelConn(const AppMeta& meta);

 private:
  // A launch between its start and its readiness.
  struct Pending {
    InstanceRegistry::Launch launch;
    std::string token;
    StartedOrbel started;
  };
  // A call that waits for its identity's launch.
  struct Waiter {
    std::shared_ptr<grpcwire::ServerCall> call;
    AppMeta meta;
    relay::OutgoingMetadata metadata;
  };

  // The start half of findOrbelConn, under `registerLock`.
  absl::StatusOr<Pending> startOrbel(const AppMeta& meta);
  // The wait half: readiness, then the entry in the registry.
  absl::StatusOr<InstanceRegistry::Route> awaitOrbel(const AppMeta& meta, Pending pending);
  // The rest of Forward for an identity without an instance, under `registerLock`: the
  // launch starts in turn, and its readiness is waited for on a thread of its own, so that
  // a mute orbel holds up only its own identity's calls.
  void dispatch(const AppMeta& meta);
  // Ends the wait of every call for `key`: each goes to the instance (the first by
  // `first`'s route), or fails with `first`'s status.
  void settle(const std::string& key, absl::StatusOr<InstanceRegistry::Route> first);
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

  std::mutex waiting_mu_;
  // Calls by identity whose launch is queued or on its way; one launch per identity.
  std::map<std::string, std::vector<Waiter>> waiting_;  // guarded by waiting_mu_
  // Readiness waits; each sets its flag when done, and is joined then or at the end.
  struct Wait {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Wait> waits_;  // guarded by waiting_mu_
};

}  // namespace portal_v1

// The forwarding handler: every call that is not the daemon's own goes to the orbel
// instance of its app identity, launched on first use, and is relayed there unchanged as
// raw messages in both directions, with the orbel's headers, trailers and status passed
// back.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcwire/call.h"
#include "portal_v1/appmeta.h"
#include "portal_v1/launch.h"
#include "portal_v1/registry.h"
#include "portal_v1/serial_queue.h"

namespace portal_v1 {

inline constexpr size_t kDefaultMaxInstancesPerUser = 16;
// How far a call's answers are handed to the caller ahead of its writes: at most this many
// messages, and no further once this many bytes wait. Past that the orbel's stream is
// paused: it can send one stream window (kStreamWindowBytes) more, which waits in the
// relay, and then stops until the caller reads.
// What one call can make the daemon hold of its answer, whatever the orbel sends: the
// messages handed over and not yet written (under kResponseReadAheadBytes, plus the last
// one, at most grpcwire::kMaxMessageBytes), one stream window of messages waiting here, and
// one message being assembled (grpcwire::kMaxMessageBytes): about 8.5 MiB. A connection or an
// orbel holds that per call it carries, and calls come one per client connection.
inline constexpr size_t kResponseReadAhead = 16;
inline constexpr size_t kResponseReadAheadBytes = 256 * 1024;
// How long an instance stopped to make room has to end before it is killed.
inline constexpr std::chrono::seconds kStopGrace{2};

struct ForwarderSettings {
  // The executable cache.
  std::string cache_dir;
  // The front door's own address, host:port; empty means the address each call names.
  std::string listener_address;
  // Orbels that a caller other than root may run as root.
  std::vector<std::string> root_hashes;
  // Started orbels per calling user (QUOR_ORBEL_MAX_INSTANCES_PER_USER).
  size_t max_instances_per_user = kDefaultMaxInstancesPerUser;
};

// Entries of a call's metadata, pointing into it: they are copied once, into the
// outgoing call.
using OutgoingMetadata = std::vector<const grpcwire::Metadata::value_type*>;

// The metadata an orbel receives: the caller's, less "user-agent", "connection",
// "x-orbel-token" (the daemon sets its own) and the names gRPC sets itself (":*",
// "content-type", "te", "grpc-*"). A name or value that
// gRPC would refuse fails with INVALID_ARGUMENT naming the header. The result points into
// `metadata`, which must outlive it.
absl::StatusOr<OutgoingMetadata> ForwardedMetadata(const grpcwire::Metadata& metadata);

class Forwarder {
 public:
  Forwarder(const ForwarderSettings& settings, SerialQueue& register_lock,
            InstanceRegistry& conns);

  // Serves one call; returns at once, the call ends later.
  void Forward(std::shared_ptr<grpcwire::ServerCall> call);

  // The instance of the app identity of `meta`, launching its orbel when there is none.
  // Callers hold `registerLock` (run on its queue).
  absl::StatusOr<InstanceRegistry::Route> findOrbelConn(const AppMeta& meta);

 private:
  // The rest of `director` for a call whose identity had no instance, under
  // `registerLock`.
  void dispatch(const std::shared_ptr<grpcwire::ServerCall>& call, const AppMeta& meta,
                const OutgoingMetadata& metadata);
  // Writes the "Forward request" line and starts the relay.
  void relay(const std::shared_ptr<grpcwire::ServerCall>& call, const AppMeta& meta,
             InstanceRegistry::Route route, const OutgoingMetadata& metadata);

  // The front door's own address; empty means the address each call names.
  const std::string listener_address_;
  const LaunchSettings launch_settings_;
  const size_t max_instances_per_user_;
  SerialQueue& registerLock_;
  InstanceRegistry& conns_;
};

}  // namespace portal_v1

// The app launcher: starts an orbel's cached executable as the calling user (or as root
// where allowed), on a free loopback port, with its output in the debug file or nowhere,
// watches for its end, and dials it.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "portal_v1/appmeta.h"

namespace portal_v1 {

inline constexpr char kOrbelPortVariable[] = "QUOR_ORBEL_PORT";
inline constexpr char kOrbelPortNotice[] =
    "QUOR_FERRIN_ORBEL_PORT=Please Use $QUOR_ORBEL_PORT instead";

struct LaunchSettings {
  // The executable cache.
  std::string cache_dir;
  // Orbels that a caller other than root may run as root (from QUOR_ORBEL_ROOT_HASHES).
  std::vector<std::string> root_hashes;
};

// Starts the orbel of `meta` and gives a ready connection to it. `on_exit` is called once,
// on a thread of its own, when the process ends (after its debug file is closed); it is
// never called when the process could not be started. Every end is written to standard
// error with the pid, app name, user and exit status. The process is left running when
// the dial times out; one that ends before it listens fails the launch at once with its
// exit status or signal.
absl::StatusOr<std::shared_ptr<grpc::Channel>> LaunchOrbel(const AppMeta& meta,
                                                           const LaunchSettings& settings,
                                                           std::function<void()> on_exit);

// The orbel's environment: `environment` in its order, then QUOR_ORBEL_PORT and the
// notice variable; a name given twice keeps its first place and its last value.
std::vector<std::string> OrbelEnvironment(const char* const* environment, int port);

}  // namespace portal_v1

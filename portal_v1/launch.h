// The app launcher: starts an orbel's cached executable as the calling user (or as root
// where allowed), on a free loopback port, with its output in the debug file or nowhere,
// watches for its end, and dials it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "portal_v1/appmeta.h"
#include "relay/readiness.h"

namespace portal_v1 {

inline constexpr char kOrbelPortVariable[] = "QUOR_ORBEL_PORT";
inline constexpr char kOrbelPortNotice[] =
    "QUOR_FERRIN_ORBEL_PORT=Please Use $QUOR_ORBEL_PORT instead";
// The credential of one launch: in the orbel's environment, and on every call the daemon
// forwards to it as the metadata grpcwire::kOrbelTokenKey (grpcwire/orbel_keys.h), so that
// the orbel can refuse local callers that bypass the daemon.
inline constexpr char kOrbelTokenVariable[] = "QUOR_ORBEL_TOKEN";

struct LaunchSettings {
  // The executable cache.
  std::string cache_dir;
  // SHA-256 digests of the orbels that a caller other than root may run as root (from
  // QUOR_ORBEL_ROOT_HASHES).
  std::vector<std::string> root_hashes;
};

// Starts the orbel of `meta` and gives the address (127.0.0.1:port) it serves on, once a
// connection to it has found it ready. `on_exit` is called once when the process ends,
// however it ends (after its debug file is closed), on the launcher's thread, which watches
// every orbel's end: it must not block, and must not launch. It is never called when the
// process could not be started; the debug file is closed before the error returns. Every
// end is written to standard error with the pid, app name, user and exit status. The
// process is left running when the dial times out; one that ends before it listens fails
// the launch at once with its exit status or signal.
//
// `on_start`, when given, learns right after the start how to signal the process (false
// once it has been reaped, never another process), how a line names it, and its pid. `token`, when
// not empty, goes into the orbel's environment as QUOR_ORBEL_TOKEN.
using OnStart =
    std::function<void(std::function<bool(int)> signal, std::string description, pid_t pid)>;
absl::StatusOr<std::string> LaunchOrbel(const AppMeta& meta, const LaunchSettings& settings,
                                        std::function<void()> on_exit, const OnStart& on_start = {},
                                        const std::string& token = {});

// LaunchOrbel in its two halves: the start, which launches take in turn, and the wait for
// readiness, which may run beside other launches and holds up only the calls for this one.
struct StartedOrbel {
  std::string app_hash;
  int port = 0;
  pid_t pid = -1;
  // How a log line names the process (app, orbel, pid, user).
  std::string description;
  // Signals the process (false once it has been reaped).
  std::function<bool(int)> signal;
  // How the process ended, once it has (its wait status).
  std::function<std::optional<int>()> end;
};
absl::StatusOr<StartedOrbel> StartOrbel(const AppMeta& meta, const LaunchSettings& settings,
                                        std::function<void()> on_exit, const OnStart& on_start = {},
                                        const std::string& token = {});
// Dials the started orbel and checks that the listener it reached is the orbel's own; gives
// its address, or why not (the process is then stopped if the port was not its own). With
// `ready`, the dial's connection goes there when the orbel's tree is found to hold its far
// end (OrbelHoldsConnection), for the relay to carry the first call on; otherwise it ends.
absl::StatusOr<std::string> AwaitOrbel(const StartedOrbel& started,
                                       std::optional<relay::ReadyConnection>* ready = nullptr);

// The account an orbel runs as, from the password database.
struct OrbelUser {
  std::string name;  // USER and LOGNAME
  std::string home;  // HOME
};

struct OrbelEnvironmentExtras {
  // QUOR_ORBEL_TOKEN, when not empty.
  std::string token;
  // Set when the orbel runs as another user than the daemon's: that user's account, or
  // none when it has no entry (HOME, USER and LOGNAME are then left out, never the
  // daemon's own).
  bool other_user = false;
  std::optional<OrbelUser> user;
};

// A fresh random token (32 hexadecimal digits from the kernel's random source).
std::string NewOrbelToken();

// The password database's entry for `uid`, if any.
std::optional<OrbelUser> LookUpUser(uid_t uid);

// The orbel's environment: `environment` in its order less the daemon's own settings
// (every QUOR_ORBEL_* name but the ones given here), then QUOR_ORBEL_PORT, the notice
// variable, the token and, for another user, that user's HOME, USER and LOGNAME; a name
// given twice
// keeps its first place and its last value.
std::vector<std::string> OrbelEnvironment(const char* const* environment, int port,
                                          const OrbelEnvironmentExtras& extras = {});

}  // namespace portal_v1

// The control socket: a Unix socket on which `orbelctl` asks the daemon what runs and has it
// stopped. The kernel tells who asks (SO_PEERCRED), so a user sees and stops their own
// orbels and root all of them; only root denies or allows an orbel's digest. Pages never
// reach it: it is not on the TCP front door.
//
// The exchange: one request line ("list", "stop ID", "deny DIGEST", "allow DIGEST",
// "denied"), then the daemon's answer and the end of the connection. The answer's first
// line is "ok" or "error"; the rest is text for the person who asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "portal_v1/denylist.h"
#include "portal_v1/registry.h"
#include "portal_v1/serial_queue.h"

namespace portal_v1 {

inline constexpr char kControlSocketVariable[] = "QUOR_ORBEL_CONTROL_SOCKET";
inline constexpr char kDefaultControlSocket[] = "/run/orbel/control.sock";
// A request line is short; a client that sends no whole line in this time is dropped.
inline constexpr size_t kControlRequestLimitBytes = 256;
inline constexpr int kControlTimeoutSeconds = 5;
// Connections served at once; more are refused at once, so no client can hold up the
// daemon, and a slow one holds only its own slot.
inline constexpr int kMaxControlConnections = 16;

struct ControlContext {
  InstanceRegistry& instances;
  DenyList& denylist;
  // `registerLock`: a deny takes its turn in it, so that no launch begun before it goes on
  // to store an instance of the digest afterwards.
  SerialQueue& register_lock;
};

// The answer to one request line of the user `uid`.
std::string AnswerControl(const ControlContext& context, uint32_t uid, std::string_view request);

// Listens on `path` (mode 0666: everyone may ask; the answer depends on who does) and serves
// each connection on a short-lived thread. A live socket of another daemon at `path` is
// left alone and fails the start; a stale one is replaced.
absl::Status StartControlSocket(const std::string& path, ControlContext context);

}  // namespace portal_v1

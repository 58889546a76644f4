// Start-up of the daemon after its listener is open, in three jobs:
//   - start-up: the refusal to run without a bootstrap, then serving the front door on
//     the listener (RegisterProxy);
//   - the announcement: telling the bootstrap the daemon's address (reportRuntimeInfo,
//     AttachProxy);
//   - addresses: the listener's local address (LocalAddress).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcweb/server.h"
#include "grpcwire/call.h"

namespace portal_v1 {

// ---------------------------------------------------------------------------------------
// Start-up.

// Runs once the call handler is in place and before the daemon announces itself.
using RegisterCallback = std::function<absl::Status()>;

// Reads QUOR_ORBEL_BOOTSTRAP_ADDR, calls `register_callback`, wraps `handler` in the front
// door on `listen_fd` (taking ownership of it), announces the listener's address to the
// bootstrap and then serves until serving fails. Returns only with an error: a start-up
// failure or the end of serving.
absl::Status RegisterProxy(int listen_fd, const RegisterCallback& register_callback,
                           grpcwire::CallHandler& handler, grpcweb::ServerOptions options);

// ---------------------------------------------------------------------------------------
// The announcement.

// Calls AttachProxy of the bootstrap at `bootstrap_addr` once, with `addrs`, the platform
// and QUOR_ORBEL_BOOTSTRAP_HASH. A failure's message is the full error text,
// "rpc error: code = ... desc = ...", and its code is the call's.
absl::Status reportRuntimeInfo(const std::string& bootstrap_addr,
                               const std::vector<std::string>& addrs);

// ---------------------------------------------------------------------------------------
// Addresses.

// The local address of a bound socket as host:port.
absl::StatusOr<std::string> LocalAddress(int fd);

}  // namespace portal_v1

// One unary gRPC call on a plaintext HTTP/2 connection of its own, made with blocking system
// calls on the calling thread: for a program's start-up, before any I/O thread runs (the
// daemon's announcement to the bootstrap). The HTTP/2 and gRPC part is H2Client's; this unit
// adds what a gRPC channel adds to one call: the target's syntax, name resolution and the
// connection, failing at once with UNAVAILABLE when there is no connection to be had (a
// fail-fast call) and with gRPC's texts for those failures.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace relay {

// Calls `path` ("/package.Service/Method") at `target` with one request message (its
// serialised bytes) and no deadline, and returns the answer's first message. `target` is a
// gRPC target: host:port, [v6]:port, dns:host:port, dns:///host:port, ipv4:addr:port,
// ipv6:[addr]:port or unix:path (a missing port is 443). A failure carries the call's status
// code and message; a target that does not resolve fails with "DNS resolution failed for
// NAME: ...", one that cannot be connected with "failed to connect to all addresses; last
// error: UNKNOWN: ADDRESS: Failed to connect to remote host: ...", both UNAVAILABLE. The
// connection is left open: a caller that calls once for the program's life keeps it.
absl::StatusOr<std::string> CallOnce(std::string_view target, std::string_view path,
                                     std::string request);

}  // namespace relay

// Whether the listener at a freshly started orbel's port is the orbel's own. Any local user
// can listen on a loopback port the moment it is free, and the daemon cannot keep the port
// between choosing it and the orbel's bind; so before the first call goes there, the socket
// that a connection to 127.0.0.1:PORT reaches must be open in the started process or in a
// process it started. Only that process tree can hold that socket (descriptors are not
// handed out to other users' processes), so no other user can pass the check, however the
// start is raced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace portal_v1 {

// The most processes of one orbel's tree that are searched for its listener.
inline constexpr size_t kMaxOrbelTreeProcesses = 1024;

// OK when the socket listening at 127.0.0.1:`port` is held by the tree of `pid`; `reaped`
// says whether that process has ended and been waited for (its id may then name another
// process, so the answer is not trusted). Otherwise an error naming the port and the user
// whose socket listens there, or that nothing does.
absl::Status CheckOrbelListener(int port, pid_t pid, const std::function<bool()>& reaped);

// Whether the far end of the connection from 127.0.0.1:`client_port` to 127.0.0.1:`port`
// (the socket its listener accepted) is held by the tree of `pid`, which has not been
// reaped: then what goes over that connection reaches the orbel, whoever listened when it
// was accepted. False when that cannot be told.
bool OrbelHoldsConnection(int port, int client_port, pid_t pid,
                          const std::function<bool()>& reaped);

// Both answers for one started orbel, from one walk of its process tree (a socket counts
// where it is open in `pid` or a descendant that is still its parent's child once its
// descriptors have been read, so that a reused process id never lends its descriptors):
// CheckOrbelListener's, and, with `client_port`, OrbelHoldsConnection's.
struct OrbelSockets {
  absl::Status listener;
  bool holds_connection = false;
};
OrbelSockets CheckOrbelSockets(int port, pid_t pid, const std::function<bool()>& reaped,
                               std::optional<int> client_port);

}  // namespace portal_v1

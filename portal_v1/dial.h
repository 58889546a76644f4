// Dialling a freshly started orbel: waiting until its loopback address serves HTTP/2 (its
// server has answered the connection preface with its SETTINGS), or the error that it did
// not in time. The wait itself is the relay's (relay/readiness.h); this is the launch's
// pause and deadline around it, and the error a caller sees.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "relay/readiness.h"

namespace portal_v1 {

// The pause before dialling, giving the new process a moment to bind its port.
inline constexpr std::chrono::milliseconds kDialPause{20};
// How long a dial waits for the orbel to be ready.
inline constexpr std::chrono::seconds kDialTimeout{5};

// Says why a dial need not wait any longer (the process behind the address has ended), or
// nothing.
using DialAbandon = relay::ReadinessAbandon;

// Dials `address` (127.0.0.1:port) until a connection to it completes the HTTP/2 preface
// and SETTINGS exchange, retrying with a short back-off; gives "context deadline exceeded"
// when that has not happened within kDialTimeout, or at once the error of `abandon` when it
// gives one. A listener that accepts but does not speak HTTP/2 is not ready. The ready
// connection is ended (GOAWAY) unless `ready` is given to take it.
absl::Status dialBackendOrFail(const std::string& address, const DialAbandon& abandon = {},
                               std::optional<relay::ReadyConnection>* ready = nullptr);

}  // namespace portal_v1

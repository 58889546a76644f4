// The front door: an HTTP/1.1 server on an already-listening socket that serves gRPC-Web
// (binary and text forms, with CORS) and gRPC over WebSocket, turning each request into a
// ServerCall for one CallHandler. Requests that cannot become calls get HTTP 500.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcweb/cors.h"
#include "grpcweb/limits.h"
#include "grpcwire/call.h"

namespace grpcweb {

// Asked for each accepted connection before it is served, with its peer (host:port) and
// the memo its calls will share: an error refuses the connection, its message the answer
// (HTTP 503 with RESOURCE_EXHAUSTED); what it gives is kept until the connection and its
// calls are gone.
using AdmitConnection = std::function<absl::StatusOr<std::shared_ptr<void>>(
    const std::string& peer, grpcwire::ConnectionMemo& memo)>;

struct ServerOptions {
  OriginPolicy origins = OriginPolicy::FromSetting(nullptr);
  std::chrono::milliseconds websocket_ping_interval = kDefaultPingInterval;
  unsigned threads = 0;  // 0: DefaultThreadCount()
  // Every connection is admitted when none is given.
  AdmitConnection admit = {};
  std::chrono::milliseconds header_timeout = kDefaultHeaderTimeout;
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

// One I/O thread per core the calling thread may run on: a daemon kept to some cores
// (taskset, a unit's CPUAffinity) gains nothing from threads that wait for one of them,
// and its calls pay for the hand-offs between them.
unsigned DefaultThreadCount();

class Server {
 public:
  // Takes ownership of `listen_fd`, a TCP socket already bound and listening.
  static absl::StatusOr<std::unique_ptr<Server>> Create(int listen_fd,
                                                        grpcwire::CallHandler& handler,
                                                        ServerOptions options);
  virtual ~Server() = default;
  // Serves until accepting fails with an error that is not temporary; returns that error.
  // Temporary failures (too many open files, ...) are retried after a growing pause
  // (kFirstAcceptBackoff up to kMaxAcceptBackoff).
  virtual absl::Status Run() = 0;
};

}  // namespace grpcweb

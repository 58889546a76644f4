// The front door: an HTTP/1.1 server on an already-listening socket that serves gRPC-Web
// (binary and text forms, with CORS) and gRPC over WebSocket, turning each request into a
// ServerCall for one CallHandler. Requests that cannot become calls get HTTP 500.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcweb/call.h"

namespace grpcweb {

// Which page origins may use the front door. Requests without an Origin header come from
// local programs and always pass.
class OriginPolicy {
 public:
  // From the comma-separated list of exact origins (scheme://host[:port]) in `setting`,
  // or "*" for every origin. Unset (nullptr) or empty: pages served from this machine
  // only, http or https on 127.0.0.1, localhost or [::1], any port.
  static OriginPolicy FromSetting(const char* setting);
  static OriginPolicy AllowAll();
  bool Allows(std::string_view origin) const;
  bool allows_all() const { return allow_all_; }

 private:
  bool allow_all_ = false;
  bool local_pages_ = false;
  std::vector<std::string> origins_;
};

struct ServerOptions {
  OriginPolicy origins = OriginPolicy::FromSetting(nullptr);
  std::chrono::milliseconds websocket_ping_interval{10000};
  unsigned threads = 0;  // 0: one per core
};

class Server {
 public:
  // Takes ownership of `listen_fd`, a TCP socket already bound and listening.
  static absl::StatusOr<std::unique_ptr<Server>> Create(int listen_fd, CallHandler& handler,
                                                        ServerOptions options);
  virtual ~Server() = default;
  // Serves until accepting fails with an error that is not temporary; returns that error.
  // Temporary failures (too many open files, ...) are retried after 5 ms, doubling to 1 s.
  virtual absl::Status Run() = 0;
};

}  // namespace grpcweb

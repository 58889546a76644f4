// Dialling a freshly started orbel: a plaintext HTTP/2 gRPC channel to a loopback address
// that is ready to carry calls, or the error that it did not become ready in time.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace portal_v1 {

// The pause before dialling, giving the new process a moment to bind its port.
inline constexpr std::chrono::milliseconds kDialPause{20};
// How long a dial waits for the connection to become ready.
inline constexpr std::chrono::seconds kDialTimeout{5};

// Dials `address` (127.0.0.1:port) and waits until the connection is ready, retrying
// with a short back-off; gives "context deadline exceeded" when it is not ready within
// kDialTimeout. The channel never goes through a proxy and accepts messages of any size.
absl::StatusOr<std::shared_ptr<grpc::Channel>> dialBackendOrFail(const std::string& address);

}  // namespace portal_v1

// Dialling a freshly started orbel: a plaintext HTTP/2 gRPC channel to a loopback address
// that is ready to carry calls, or the error that it did not become ready in time.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace portal_v1 {

// The pause before dialling, giving the new process a moment to bind its port.
inline constexpr std::chrono::milliseconds kDialPause{20};
// How long a dial waits for the connection to become ready.
inline constexpr std::chrono::seconds kDialTimeout{5};

// Says why a dial need not wait any longer (the process behind the address has ended), or
// nothing.
using DialAbandon = std::function<std::optional<absl::Status>()>;

// Dials `address` (127.0.0.1:port) and waits until the connection is ready, retrying
// with a short back-off; gives "context deadline exceeded" when it is not ready within
// kDialTimeout, or at once the error of `abandon` when it gives one. The channel never
// goes through a proxy and accepts messages of any size.
absl::StatusOr<std::shared_ptr<grpc::Channel>> dialBackendOrFail(const std::string& address,
                                                                 const DialAbandon& abandon = {});

}  // namespace portal_v1

// grpc-timeout, the form in which a call's deadline travels: at most eight digits and a
// unit letter (H, M, S, m, u, n), as gRPC's HTTP/2 protocol document gives it. Read by the
// front door from pages and written by the relay for orbels. No I/O.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace grpcwire {

// The time a grpc-timeout value names. A value too large for the clock is the largest
// time; a malformed one fails with INVALID_ARGUMENT quoting it.
absl::StatusOr<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text);

// `timeout` in grpc-timeout's form, rounded up so that the receiver never sees a shorter
// time; no time left (or less) is the shortest value.
std::string GrpcTimeoutValue(std::chrono::nanoseconds timeout);

}  // namespace grpcwire

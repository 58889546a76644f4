// The relay: one call from the front door carried to an orbel over its link, unchanged, as
// raw messages in both directions, with the orbel's headers, trailers and status passed
// back. Knows the gRPC call and the orbel's connections, nothing of who the caller is or
// which orbel it is.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcwire/call.h"
#include "grpcwire/metadata.h"
#include "relay/limits.h"
#include "relay/orbel_link.h"

namespace relay {

// Entries of a call's metadata, pointing into it: they are copied once, into the
// outgoing call.
using OutgoingMetadata = std::vector<const grpcwire::Metadata::value_type*>;

// The metadata an orbel receives: the caller's, less "user-agent", the fields of the
// caller's HTTP/1.1 connection ("connection", "keep-alive", "proxy-connection",
// "transfer-encoding", "upgrade"), the names in `own_names` (the sender sets its own) and
// the names gRPC sets itself (grpcwire::IsReservedName). A name or value that gRPC would
// refuse fails with
// INVALID_ARGUMENT naming the header. The result points into `metadata`, which must
// outlive it.
absl::StatusOr<OutgoingMetadata> ForwardedMetadata(const grpcwire::Metadata& metadata,
                                                   std::span<const std::string_view> own_names);

// What the relay sends besides the call itself, and what it tells.
struct RelayRequest {
  // The caller's metadata as ForwardedMetadata chose it; it points into the call's own.
  OutgoingMetadata metadata;
  // Metadata the sender adds of its own, after the caller's.
  grpcwire::Fields added;
  // Runs when the orbel answers UNIMPLEMENTED, before the caller hears it: the caller gets
  // the orbel's status as it is, often without a message, so the sender may say why.
  std::function<void()> on_unimplemented;
  // Held until the relay ends, whatever the sender counts the call by.
  std::shared_ptr<void> hold;
};

// Relays `call` to the orbel of `link`; returns at once, the call ends later. The caller's
// deadline and cancellation reach the orbel; a caller or orbel that stops reading slows the
// other instead of filling memory.
void Relay(std::shared_ptr<grpcwire::ServerCall> call, std::shared_ptr<OrbelLink> link,
           RelayRequest request);

}  // namespace relay

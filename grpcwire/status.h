// How a call's end travels: its status as trailer fields and back (grpc-status, the
// percent-encoded grpc-message, grpc-status-details-bin), and the code an HTTP status
// stands for when no gRPC status came (gRPC over HTTP/2 protocol document, "Responses";
// gRPC's "HTTP to gRPC Status Code Mapping"). No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "grpcwire/call.h"
#include "grpcwire/metadata.h"

namespace grpcwire {

// gRPC's percent-encoding of grpc-message, and its decoding; a malformed escape is kept as
// it came.
std::string PercentEncodeGrpcMessage(std::string_view message);
std::string PercentDecodeGrpcMessage(std::string_view text);

// The fields that carry `status` itself: grpc-status, grpc-message (percent-encoded, when
// not empty) and grpc-status-details-bin (base64 without padding, when present). The
// trailer metadata is not among them: each transport writes it by its own field rules.
Fields StatusFields(const CallStatus& status);

// The status a trailer block carries, with its trailer metadata (as MetadataFromFields
// takes it); none without a grpc-status. A code outside gRPC's is UNKNOWN; details that do
// not decode are left out.
std::optional<CallStatus> StatusFromTrailers(const Fields& trailers);

// The code of an answer that came with HTTP status `http_status` and no gRPC status.
absl::StatusCode CodeOfHttpStatus(int http_status);

}  // namespace grpcwire

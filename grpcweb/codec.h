// Pure codecs shared by the two transports: the base64 text form, header/trailer blocks,
// and the rules a gRPC server applies to a request, over gRPC's own wire rules (grpcwire/).
// No I/O.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcwire/call.h"
#include "grpcwire/metadata.h"
#include "quorutils/other.h"

namespace grpcweb {

// What a request becomes once a gRPC server's rules have accepted it.
struct CallRequest {
  std::string method;           // URL path, unchanged
  grpcwire::Metadata metadata;  // lower-case names, reserved names dropped, -bin values decoded,
                                // "content-type" (rewritten) and ":authority" (Host) added
  std::optional<std::chrono::nanoseconds> timeout;  // from grpc-timeout
  bool text_form = false;                           // application/grpc-web-text
  std::string content_type;                         // the rewritten application/grpc... value
};

// Applies the request side of the translation to a gRPC-Web (or WebSocket) request:
// chooses the form, rewrites Content-Type ("application/grpc-web-text" or
// "application/grpc-web" -> "application/grpc"), drops Content-Length, checks method and
// content type, parses grpc-timeout, builds metadata. An error's message is the plain-text
// reason for the HTTP 500 answer.
absl::StatusOr<CallRequest> MakeCallRequest(std::string_view http_method, std::string_view path,
                                            const grpcwire::Fields& headers);

// When the request's grpc-timeout, counted from `start`, ends the call: none without a
// timeout, nor for one beyond a century, which is no deadline at all (and would overflow
// the clock).
std::optional<std::chrono::steady_clock::time_point> CallDeadline(
    const CallRequest& request, std::chrono::steady_clock::time_point start);

// Streaming base64 decoding for the text form: keeps a partial quantum between pieces;
// skips CR and LF; accepts padding inside the stream (a body may be several padded pieces).
class Base64StreamDecoder {
 public:
  absl::Status Feed(std::string_view text, std::string& out);
  // Fails when the stream ended inside a quantum.
  absl::Status Finish() const;

 private:
  std::string pending_;  // characters of whole quanta not yet decoded, and of a partial one
};

// Messages and log lines quote their arguments as every message of the system does.
using quorutils::Quote;

// A block of "name: value\r\n" lines sorted by name (stable for repeated names).
// With `lower_case_names` the names are written in lower case.
std::string HeaderBlock(const grpcwire::Fields& fields, bool lower_case_names);

// Header metadata as response header fields: reserved names and names that would break
// HTTP framing left out, names in canonical letter case, -bin values base64-encoded
// (unpadded, as gRPC emits them), fields with bytes illegal in HTTP left out.
grpcwire::Fields HeaderFields(const grpcwire::Metadata& metadata);

// The trailer fields of a finished call: grpc-status, grpc-message (percent-encoded, when
// not empty), grpc-status-details-bin (base64, when present) and the trailer metadata
// (-bin values base64-encoded, reserved names left out). Names in lower case.
grpcwire::Fields TrailerFields(const grpcwire::CallStatus& status);

// A block as a frame: 0x80, 4-byte big-endian length, then the lower-case sorted block.
std::string TrailerFrameFromFields(const grpcwire::Fields& fields);

// The trailer frame of a finished call: TrailerFrameFromFields(TrailerFields(status)).
std::string TrailerFrame(const grpcwire::CallStatus& status);

}  // namespace grpcweb

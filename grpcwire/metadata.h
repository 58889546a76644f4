// What gRPC carries as a call's metadata and how: which names it keeps for itself, and the
// base64 coding of "-bin" values (gRPC over HTTP/2 protocol document, "Custom-Metadata").
// Shared by the front door, which takes metadata from pages, and the relay, which sends it
// to orbels and takes theirs back. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcwire/call.h"

namespace grpcwire {

// Header or trailer fields, one pair a field, in the order they came or go (a name may come
// more than once). The one field-list type of both sides: HTTP/2's names are in lower case;
// the front door's HTTP/1.1 fields keep the letter case they were sent or are written in.
using Fields = std::vector<std::pair<std::string, std::string>>;

// True for the names that gRPC sets on a call itself and never carries as metadata, nor
// copies from one call to another: names beginning with ":", content-type, te, and the
// grpc- names of the call's status, timing and message coding. Any other grpc- name is
// metadata like any other (gRPC over HTTP/2 protocol document: such names are reserved
// for gRPC's future use, not dropped). `lower_name` must be in lower case.
bool IsReservedName(std::string_view lower_name);

// True for a name whose values are bytes, carried in base64. `lower_name` is in lower case.
bool IsBinaryName(std::string_view lower_name);

// The rules by which gRPC's client refuses a call's metadata (gRPC core's
// grpc_header_key_is_legal, grpc_is_binary_header and grpc_header_nonbin_value_is_legal):
// a name is one or more of a-z 0-9 - _ . and does not begin with ":"; a value may be any
// bytes under a name of five or more characters that ends in "-bin", and is otherwise
// printable ASCII (0x20 to 0x7e).
bool IsLegalMetadataName(std::string_view name);
bool IsLegalMetadataValue(std::string_view name, std::string_view value);

// Standard alphabet; padded unless `pad` is false (the form gRPC emits for -bin values).
std::string Base64Encode(std::string_view bytes, bool pad = true);
// Standard alphabet; padded or unpadded (as gRPC accepts for -bin values).
absl::StatusOr<std::string> Base64DecodeLoose(std::string_view text);

// The metadata a peer's header or trailer block carries: reserved names left out, -bin
// values decoded, and those that do not decode left out, as gRPC's own client does.
Metadata MetadataFromFields(const Fields& fields);

}  // namespace grpcwire

// Pure codecs of the WebSocket transport: the header block of the client's first message,
// the call's header set, the flag-byte pieces of the request body, and the two-message
// header and trailer frames of the response. No I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcweb/codec.h"
#include "grpcweb/http_message.h"
#include "grpcwire/orbel_keys.h"

namespace grpcweb {

// The upgrade request's headers that are carried into the call, besides those of the
// first message (in any letter case: they are compared in canonical case).
inline constexpr std::string_view kCarriedUpgradeHeaders[] = {grpcwire::kRemoteAddrKey, "U-A"};

// Parses the first message: one "name: value" line per header, lines ended by CR LF or LF,
// the empty line that ends the block optional (bytes after it are ignored). Names come back
// in canonical letter case, values without surrounding blanks, repeated names as repeated
// entries in block order. An obsolete folded line (RFC 7230 section 3.2.4) continues the
// previous value after one space. Fails on a line without a colon, a name that is not an
// HTTP token, or a value holding CR or NUL.
absl::StatusOr<grpcwire::Fields> ParseWebSocketHeaderBlock(std::string_view block);

// The call's header set: the headers of `upgrade` named in kCarriedUpgradeHeaders with all
// their values, then every header of `block`, each name replacing all earlier values of
// that name. Two names keep the upgrade request's values whatever the block says:
// X-Orbel-Remoteaddr (the front door's record of the peer) and, when the upgrade request
// has one, Origin (so a page cannot claim another page's origin). Names in canonical
// letter case.
grpcwire::Fields CallHeaderSet(const grpcwire::Fields& upgrade, const grpcwire::Fields& block);

// Turns the client's binary messages after the first, read in pieces of any size, into the
// request body. Each message starts with a flag byte that is dropped; a message of the
// single byte 0x01 ends the request stream; an empty message contributes nothing.
class RequestPieceReader {
 public:
  struct Fed {
    std::string_view body;  // the body bytes of `bytes`: it without a flag byte
    bool end = false;       // this completes the end marker
  };
  // `bytes` continues the current message, and `message_done` says whether it ends it.
  // Nothing is copied: the body bytes are a view into `bytes`.
  Fed Feed(std::string_view bytes, bool message_done);

 private:
  size_t message_bytes_ = 0;  // of the current message, flag byte included
  unsigned char flag_ = 0;
};

// The marker byte of a header or trailer frame.
inline constexpr unsigned char kBlockFrameFlag = 0x80;

// A header or trailer frame in its two pieces, written together as one binary message:
// 0x80 with the block's 4-byte big-endian length, then the block.
struct BlockFrame {
  std::string prefix;
  std::string block;
};

// The header frame: `fields` as sorted "Name: value" lines, names as given.
BlockFrame HeaderFrame(const grpcwire::Fields& fields);
// The trailer frame: `fields` as sorted "name: value" lines, names in lower case.
BlockFrame TrailerFrameMessages(const grpcwire::Fields& fields);

}  // namespace grpcweb

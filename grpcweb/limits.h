// Every limit of the front door, in one place: what a client may send, how much the
// daemon holds or discards for it, and how long it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "grpcwire/framing.h"

namespace grpcweb {

// ---- HTTP/1.1 ----

// The request header block may be as large as an ordinary HTTP server allows.
// Counted from the request line through the empty line that ends the block.
inline constexpr std::uint32_t kHeaderLimitBytes = 1 << 20;
// Room the parser is given past that, as it counts fewer bytes than the block has.
inline constexpr std::uint32_t kHeaderLimitSlackBytes = 4096;
// The most request bytes taken from a connection at a time, so that a request of that size
// is usually whole when its call starts. Only a connection that is reading a request holds
// such a buffer; an idle one holds none.
inline constexpr size_t kRequestReadBytes = 64 * 1024;
// Bytes of a following request held while a call's connection is watched for departure.
inline constexpr size_t kWatchBufferLimitBytes = 64 * 1024;
inline constexpr size_t kWatchReadBytes = 4096;
// Request body bytes read and dropped after the call can take no more of them (it has
// ended, or its body failed), so that the connection can serve its next request. Enough for
// one message just over the limit; beyond it the connection is closed after the answer.
inline constexpr size_t kMaxDrainBytes = 2 * grpcwire::kMaxMessageBytes;

// ---- WebSocket ----

// The most request bytes taken from the connection at a time. WebSocket messages have no
// size limit of their own: the body is deframed as it arrives, and each gRPC message is
// limited instead. Large enough that an upload is not taken a kibibyte at a time; every
// piece still passes through the deframer, whose per-message limit and back-pressure hold.
inline constexpr size_t kWebSocketReadPieceBytes = 64 * 1024;
// The first message is a header block: it may be as large as an HTTP request's.
inline constexpr size_t kMaxFirstMessageBytes = kHeaderLimitBytes;
// After the call's close frame, how long the client has to answer with its own.
inline constexpr std::chrono::seconds kCloseHandshakeTimeout{5};
// How long a call's connection may carry no body piece before a ping is sent.
inline constexpr std::chrono::milliseconds kDefaultPingInterval{10000};

// A client has this long for a request's whole header block, from its first byte (and a
// new connection as long for its first request), and a keep-alive connection may idle this
// long between requests, as common servers allow.
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{60};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{75};

// ---- accepting ----

// Temporary accept failures (too many open files, ...) are retried after a pause that
// starts here and doubles up to the maximum.
inline constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
inline constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

}  // namespace grpcweb

// Every limit of the relay, in one place: how far an orbel's answer may run ahead of the
// caller, what its connections read and keep, how many of them there are and how long they
// live, and what one call can make the daemon hold, summed from the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "grpcwire/framing.h"

namespace relay {

// ---- HTTP/2 ----

// How far one call's answer may run ahead of the relay that reads it: the HTTP/2 stream
// window. While a call is paused its window is not reopened, so the orbel stops there.
inline constexpr size_t kStreamWindowBytes = 256 * 1024;
// Calls on one connection share its window: HTTP/2's largest (RFC 9113 section 6.9.1), so
// that it never holds one call up for another's sake; each call's stream window bounds it.
inline constexpr int32_t kConnectionWindowBytes = std::numeric_limits<int32_t>::max();
static_assert(kStreamWindowBytes <= static_cast<size_t>(kConnectionWindowBytes),
              "a call's own window, not the connection's, must be what pauses it");
// Header and trailer bytes one answer may carry in all; more ends the call. gRPC's own
// client refuses far less (8 KiB by default); this only bounds what a faulty orbel costs.
inline constexpr size_t kMaxAnswerHeaderBytes = 1 << 20;
// An answer message over grpcwire::kMaxMessageBytes ends its call with RESOURCE_EXHAUSTED
// before any of it is held: the stated length is checked as soon as its prefix arrives.

// ---- a call's answer ----

// How far a call's answers are handed to the caller ahead of its writes: at most this many
// messages, and no further once this many bytes wait. Past that the orbel's stream is
// paused: it can send one stream window more, which waits in the relay, and then stops
// until the caller reads.
inline constexpr size_t kResponseReadAhead = 16;
inline constexpr size_t kResponseReadAheadBytes = 256 * 1024;

// ---- the connections to an orbel ----

// Calls of one I/O thread share a connection once it has this many open, and each thread
// makes at most kMaxConnectionsPerThread: a gRPC server spends much more on a call
// multiplexed with others than on one alone on its connection.
inline constexpr int kCallsPerConnection = 3;
inline constexpr size_t kMaxConnectionsPerThread = 8;
// A connection that has carried no call for this long is closed; the next call makes a new
// one. An orbel that is not used then costs the daemon no connection memory.
inline constexpr std::chrono::seconds kIdleConnectionTimeout{10};
// What one read takes from an orbel's socket, into a buffer of the thread's own.
inline constexpr size_t kOrbelReadBytes = 64 * 1024;
// What one turn of reading takes at most, even while the orbel keeps the socket full: then
// what this side owes the orbel (window updates, resets, acknowledgements) goes out, and the
// I/O thread's other connections and calls get their turn.
inline constexpr size_t kMostOrbelReadBytesPerTurn = 16 * kOrbelReadBytes;

// ---- what one call holds ----

// The most of its answer that one call can make the daemon hold, whatever the orbel sends
// (about 9.6 MiB). A client connection or an orbel holds that per call it carries. The
// request side holds what the front door hands it: one message at a time, or a request that
// had fully arrived, which the front door's own limits bound (grpcweb/limits.h).
inline constexpr size_t kMaxAnswerBytesHeldPerCall =
    // handed to the caller, not yet written: under the bound, and the one that crossed it
    kResponseReadAheadBytes + grpcwire::kMaxMessageBytes +
    // arrived once the stream was paused: a window, and the rest of the read that paused it
    kStreamWindowBytes + kOrbelReadBytes +
    // one message being assembled, and the answer's headers and trailers
    grpcwire::kMaxMessageBytes + kMaxAnswerHeaderBytes;

// ---- the readiness wait of a fresh orbel ----

// A freshly started orbel binds its port within milliseconds: the first retries come soon,
// and even the later ones leave little of the deadline unused.
inline constexpr std::chrono::milliseconds kReadinessFirstBackoff{20};
inline constexpr std::chrono::milliseconds kReadinessMaxBackoff{250};
// How long one connection may take to become ready before it is given up for a new one. An
// HTTP/2 server answers the preface as soon as it accepts; one that is silent this long
// is not about to.
inline constexpr std::chrono::milliseconds kReadinessAttemptTimeout{1000};
// How often a wait looks whether it should give up before its deadline.
inline constexpr std::chrono::milliseconds kReadinessAbandonCheck{20};
// What one read of the probe's connection takes: the server's SETTINGS and little else.
inline constexpr size_t kReadinessReadBytes = 4096;

// ---- one call at start-up (CallOnce) ----

// gRPC's own bound on making one connection, for a host that never answers.
inline constexpr std::chrono::seconds kCallOnceConnectTimeout{20};
// What one read of the answer takes; the answer is one small message.
inline constexpr size_t kCallOnceReadBytes = 16 * 1024;

}  // namespace relay

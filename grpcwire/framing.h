// gRPC's length-prefixed messages, as both the front door and the relay read and write
// them: a flag byte, a 4-byte big-endian length, then the message (gRPC over HTTP/2
// protocol document, "Length-Prefixed-Message"). A pure codec, fed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace grpcwire {

// The largest message taken from a peer, as gRPC's default receive limit, whichever way it
// travels: a caller's request message or an orbel's answer.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;

// The bytes before each message: the flag byte and the length.
inline constexpr size_t kFramePrefixBytes = 5;

// Splits a byte stream into gRPC messages, fed in pieces of any size.
class Deframer {
 public:
  explicit Deframer(size_t max_message_bytes = kMaxMessageBytes);
  // Adds bytes; complete messages become available through Next(). Fails (and stays
  // failed) on a message over the limit (RESOURCE_EXHAUSTED) or a message with any flag
  // set (INTERNAL: compression is never negotiated).
  absl::Status Feed(std::string_view bytes);
  std::optional<std::string> Next();
  // True when the bytes fed so far end exactly at a message boundary.
  bool AtBoundary() const;
  // Messages ready for Next().
  size_t ready() const { return ready_.size() - taken_; }

 private:
  // A message's stated length reserves at most this much before its bytes arrive.
  static constexpr size_t kReserveAheadBytes = 1 << 20;

  size_t max_;
  std::string prefix_;   // the prefix of the message being read, up to 5 bytes
  uint32_t length_ = 0;  // its length, once the prefix is whole
  std::string message_;  // its bytes so far
  // Messages ready, from ready_[taken_] on. A vector, which allocates nothing until the
  // first message, where a deque allocates as it is made: a deframer per call.
  std::vector<std::string> ready_;
  size_t taken_ = 0;
  absl::Status error_;
};

// The 5-byte prefix of an uncompressed message of `size` bytes.
std::string FramePrefix(size_t size);

}  // namespace grpcwire

#include "grpcwire/framing.h"

#include <algorithm>

namespace grpcwire {
namespace {

void AppendBigEndian32(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

}  // namespace

Deframer::Deframer(size_t max_message_bytes) : max_(max_message_bytes) {}

absl::Status Deframer::Feed(std::string_view bytes) {
  while (error_.ok() && !bytes.empty()) {
    if (prefix_.size() < kFramePrefixBytes) {
      size_t take = std::min(kFramePrefixBytes - prefix_.size(), bytes.size());
      prefix_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (prefix_.size() < kFramePrefixBytes) break;
      const auto* prefix = reinterpret_cast<const unsigned char*>(prefix_.data());
      length_ = (uint32_t{prefix[1]} << 24) | (uint32_t{prefix[2]} << 16) |
                (uint32_t{prefix[3]} << 8) | uint32_t{prefix[4]};
      if (prefix[0] != 0) {
        error_ = absl::InternalError("grpc: compressed flag set with identity or empty encoding");
        break;
      }
      if (length_ > max_) {
        error_ = absl::ResourceExhaustedError("grpc: received message larger than max (" +
                                              std::to_string(length_) + " vs. " +
                                              std::to_string(max_) + ")");
        break;
      }
      // Room for the whole message at once, but never more than has a chance of coming
      // soon: a length alone reserves no memory beyond kReserveAheadBytes.
      message_.reserve(std::min<size_t>(length_, kReserveAheadBytes));
    }
    size_t take = std::min<size_t>(length_ - message_.size(), bytes.size());
    message_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (message_.size() == length_) {
      ready_.push_back(std::move(message_));
      message_ = std::string();
      prefix_.clear();
    }
  }
  if (!error_.ok()) {
    prefix_.clear();
    message_ = std::string();
  }
  return error_;
}

std::optional<std::string> Deframer::Next() {
  if (taken_ == ready_.size()) return std::nullopt;
  std::string message = std::move(ready_[taken_++]);
  if (taken_ == ready_.size()) {
    ready_.clear();
    taken_ = 0;
  } else if (taken_ >= 64 && taken_ * 2 >= ready_.size()) {
    // A reader that never catches up entirely leaves no growing tail of taken slots.
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
  }
  return message;
}

bool Deframer::AtBoundary() const { return prefix_.empty(); }

std::string FramePrefix(size_t size) {
  std::string prefix(1, '\0');
  AppendBigEndian32(prefix, static_cast<uint32_t>(size));
  return prefix;
}

}  // namespace grpcwire

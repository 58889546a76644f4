#include "grpcweb/websocket_codec.h"

#include <cstdint>
#include <cstring>

namespace grpcweb {
namespace {

constexpr unsigned char kEndOfRequestStream = 0x01;
constexpr std::string_view kOriginHeader = "Origin";

// LF needs no check here, because the parser has already split the block at every LF; a CR found
// here is not part of a line ending.
bool IsLegalValue(std::string_view value) {
  return value.find('\r') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

absl::Status Malformed(std::string_view what, std::string_view line) {
  return absl::InvalidArgumentError(std::string(what) + " " + Quote(line));
}

// One name of the header set with all its values.
struct HeaderEntry {
  std::string name;  // canonical
  std::vector<std::string> values;
};

std::vector<std::string> ValuesOf(const grpcwire::Fields& headers,
                                  std::string_view canonical_name) {
  std::vector<std::string> values;
  for (const auto& [name, value] : headers) {
    if (CanonicalHeaderName(name) == canonical_name) values.push_back(value);
  }
  return values;
}

// An empty `values` removes the name. A name already in the set keeps its position, and a new one
// goes to the end.
void Replace(std::vector<HeaderEntry>& set, std::string_view name,
             std::vector<std::string> values) {
  for (auto it = set.begin(); it != set.end(); ++it) {
    if (it->name == name) {
      if (values.empty()) {
        set.erase(it);
      } else {
        it->values = std::move(values);
      }
      return;
    }
  }
  if (!values.empty()) set.push_back(HeaderEntry{std::string(name), std::move(values)});
}

// A 300-byte block gives 80 00 00 01 2C.
std::string BlockPrefix(size_t block_size) {
  std::string prefix(1, static_cast<char>(kBlockFrameFlag));
  auto size = static_cast<uint32_t>(block_size);
  prefix.push_back(static_cast<char>(size >> 24));
  prefix.push_back(static_cast<char>(size >> 16));
  prefix.push_back(static_cast<char>(size >> 8));
  prefix.push_back(static_cast<char>(size));
  return prefix;
}

}  // namespace

absl::StatusOr<grpcwire::Fields> ParseWebSocketHeaderBlock(std::string_view block) {
  grpcwire::Fields headers;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the block
    if (line.front() == ' ' || line.front() == '\t') {
      if (headers.empty()) return Malformed("malformed header block: first line folded", line);
      std::string_view more = TrimOptionalWhitespace(line);
      if (!IsLegalValue(more)) return Malformed("malformed header value", line);
      headers.back().second.append(" ").append(more);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed("malformed header line", line);
    std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return Malformed("malformed header name", name);
    std::string_view value = TrimOptionalWhitespace(line.substr(colon + 1));
    if (!IsLegalValue(value)) return Malformed("malformed header value", line);
    headers.emplace_back(CanonicalHeaderName(name), std::string(value));
  }
  return headers;
}

grpcwire::Fields CallHeaderSet(const grpcwire::Fields& upgrade, const grpcwire::Fields& block) {
  std::vector<HeaderEntry> set;
  for (std::string_view carried : kCarriedUpgradeHeaders) {
    std::string name = CanonicalHeaderName(carried);
    Replace(set, name, ValuesOf(upgrade, name));
  }
  std::vector<std::string> block_names;
  for (const auto& field : block) {
    std::string name = CanonicalHeaderName(field.first);
    bool seen = false;
    for (const std::string& earlier : block_names) seen = seen || earlier == name;
    if (!seen) block_names.push_back(std::move(name));
  }
  for (const std::string& name : block_names) Replace(set, name, ValuesOf(block, name));

  const std::string remote_address = CanonicalHeaderName(grpcwire::kRemoteAddrKey);
  Replace(set, remote_address, ValuesOf(upgrade, remote_address));
  const std::string origin = CanonicalHeaderName(kOriginHeader);
  if (std::vector<std::string> values = ValuesOf(upgrade, origin); !values.empty()) {
    Replace(set, origin, std::move(values));
  }

  grpcwire::Fields headers;
  for (HeaderEntry& entry : set) {
    for (std::string& value : entry.values) headers.emplace_back(entry.name, std::move(value));
  }
  return headers;
}

RequestPieceReader::Fed RequestPieceReader::Feed(std::string_view bytes, bool message_done) {
  if (!bytes.empty()) {
    // A zero count means the flag byte is still to come, however many empty pieces arrive first.
    if (message_bytes_ == 0) {
      flag_ = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      ++message_bytes_;
    }
    message_bytes_ += bytes.size();
  }
  if (!message_done) return {bytes, false};
  // The count covers the whole message, so 01 41 42 yields the body "AB" and no end, while a lone
  // 01 ends the stream even if the message's completion is reported by a later, empty piece.
  bool end = message_bytes_ == 1 && flag_ == kEndOfRequestStream;
  message_bytes_ = 0;
  flag_ = 0;
  return {bytes, end};
}

BlockFrame HeaderFrame(const grpcwire::Fields& fields) {
  std::string block = HeaderBlock(fields, /*lower_case_names=*/false);
  return BlockFrame{BlockPrefix(block.size()), std::move(block)};
}

BlockFrame TrailerFrameMessages(const grpcwire::Fields& fields) {
  std::string block = HeaderBlock(fields, /*lower_case_names=*/true);
  return BlockFrame{BlockPrefix(block.size()), std::move(block)};
}

}  // namespace grpcweb

/*
 * Translates between gRPC-Web bytes and the plain gRPC view of a call. On the way in,
 * MakeCallRequest checks the HTTP method and headers and builds a CallRequest, Base64StreamDecoder
 * turns the text form back into bytes, and Deframer cuts bytes into messages. On the way out,
 * HeaderFields and TrailerFields turn metadata and a status into printable fields, and HeaderBlock
 * and TrailerFrameFromFields lay those out as lines or as a frame. The two streaming classes hold
 * state between calls, so each serves one stream and needs its pieces in arrival order; the free
 * functions keep nothing.
 */
#include "grpcweb/codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace grpcweb {
namespace {

// Each of these names is a prefix of the next, so a starts_with test on a shorter one also matches
// the longer ones. MakeCallRequest therefore tests for the longest first.
constexpr std::string_view kGrpcContentType = "application/grpc";
constexpr std::string_view kGrpcWebContentType = "application/grpc-web";
constexpr std::string_view kGrpcWebTextContentType = "application/grpc-web-text";
constexpr size_t kFramePrefixBytes = 5;
// The flag byte of a trailer frame. Request messages and FramePrefix use 0 there, so the first
// byte alone tells a trailer frame from a message.
constexpr unsigned char kTrailerFlag = 0x80;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for bytes outside the standard alphabet.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}
// Has an entry for each possible byte value, so a lookup needs no range check, but the index must
// be cast to unsigned char first: a plain char may be negative.
constexpr std::array<int8_t, 256> kBase64Table = MakeBase64Table();

// CR, LF or NUL inside a value would break the line structure of a header block, so HeaderFields
// drops a field that fails this test.
bool IsLegalFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The pointer refers into `headers` and lasts no longer than that list. Null means the header is
// absent; a header present with an empty value gives a pointer to an empty string.
const std::string* FirstValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

// grpc-timeout: at most eight digits, then one unit letter.
absl::StatusOr<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  auto malformed = [&] {
    return absl::InvalidArgumentError("malformed grpc-timeout: " + Quote(text));
  };
  // One digit and a unit make 2 characters, eight digits and a unit make 9. The upper limit also
  // keeps `value` at 99999999 or less, so the digit loop cannot overflow.
  if (text.size() < 2 || text.size() > 9) return malformed();
  int64_t unit_ns = 0;
  switch (text.back()) {
    case 'H':
      unit_ns = int64_t{3600} * 1000000000;
      break;
    case 'M':
      unit_ns = int64_t{60} * 1000000000;
      break;
    case 'S':
      unit_ns = 1000000000;
      break;
    case 'm':
      unit_ns = 1000000;
      break;
    case 'u':
      unit_ns = 1000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return malformed();
  }
  int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return malformed();
    value = value * 10 + (c - '0');
  }
  // Tests by division because the product itself could overflow. Only hours get this far:
  // 99999999H exceeds the roughly 2562047 hours that fit in 64-bit nanoseconds, and becomes the
  // maximum, which CallDeadline takes as no deadline. A usual value such as 100m gives 100 *
  // 1000000 ns.
  if (value > std::numeric_limits<int64_t>::max() / unit_ns) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(value * unit_ns);
}

// Each cast keeps the low eight bits of the shifted value, most significant byte first: 258 is
// appended as 00 00 01 02.
void AppendBigEndian32(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

bool EndsWithBin(std::string_view lower_name) { return lower_name.ends_with("-bin"); }

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // The explicit NUL test is needed because strchr also finds the terminating NUL of its string,
    // and would otherwise accept a zero byte as a token character.
    if (!absl::ascii_isalnum(c) && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) {
      return false;
    }
  }
  return true;
}

std::string_view TrimOptionalWhitespace(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  // Text that is empty or all blanks ends here, so the find_last_not_of below is sure to find a
  // character.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

std::optional<std::chrono::steady_clock::time_point> CallDeadline(
    const CallRequest& request, std::chrono::steady_clock::time_point start) {
  constexpr auto kLongestDeadline = std::chrono::hours(24 * 365 * 100);
  // The limit is checked before the addition, so the sum stays within the clock's range even for
  // the saturated value that ParseTimeout can return.
  if (!request.timeout || *request.timeout >= kLongestDeadline) return std::nullopt;
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*request.timeout);
}

bool IsReservedHeader(std::string_view lower_name) {
  if (!lower_name.empty() && lower_name.front() == ':') return true;
  static constexpr std::string_view kReserved[] = {
      "content-type",      "te",          "grpc-encoding",           "grpc-message",
      "grpc-message-type", "grpc-status", "grpc-status-details-bin", "grpc-timeout"};
  for (std::string_view name : kReserved) {
    if (lower_name == name) return true;
  }
  return false;
}

// Checks run in the order method, content type, timeout, binary metadata, and the first failure is
// the one reported. A missing Content-Type is treated as an empty one and refused.
absl::StatusOr<CallRequest> MakeCallRequest(std::string_view http_method, std::string_view path,
                                            const HeaderList& headers) {
  if (http_method != "POST") return absl::InvalidArgumentError("invalid gRPC request method");

  CallRequest request;
  request.method = std::string(path);

  const std::string* content_type = FirstValue(headers, "content-type");
  std::string rewritten = content_type ? *content_type : std::string();
  request.text_form = rewritten.starts_with(kGrpcWebTextContentType);
  // Picks the exact name to replace. With the shorter name, "application/grpc-web-text+proto"
  // would become "application/grpc-text+proto" and fail the check below; with the right one it
  // becomes "application/grpc+proto".
  std::string_view web_form = request.text_form ? kGrpcWebTextContentType : kGrpcWebContentType;
  if (size_t at = rewritten.find(web_form); at != std::string::npos) {
    rewritten.replace(at, web_form.size(), kGrpcContentType);
  }
  // The name must end there or be followed by "+" or ";", so "application/grpc+proto" passes and
  // "application/grpcx" does not. A plain "application/grpc" passes too, having had nothing to
  // rewrite.
  bool grpc_type =
      rewritten.starts_with(kGrpcContentType) &&
      (rewritten.size() == kGrpcContentType.size() || rewritten[kGrpcContentType.size()] == '+' ||
       rewritten[kGrpcContentType.size()] == ';');
  if (!grpc_type) {
    return absl::InvalidArgumentError("invalid gRPC request content-type " + Quote(rewritten));
  }
  request.content_type = rewritten;

  if (const std::string* timeout = FirstValue(headers, "grpc-timeout")) {
    auto parsed = ParseTimeout(*timeout);
    if (!parsed.ok()) return parsed.status();
    request.timeout = *parsed;
  }

  const std::string* authority = nullptr;
  for (const auto& [name, value] : headers) {
    std::string lower = absl::AsciiStrToLower(name);
    // Host does not enter the metadata under its own name. The first one is remembered and added
    // after the loop as ":authority"; later ones are ignored.
    if (lower == "host") {
      if (authority == nullptr) authority = &value;
      continue;
    }
    // Message framing of the HTTP/1.1 request, not metadata of the call.
    if (lower == "content-length" || lower == "transfer-encoding") continue;
    // Reserved names are skipped without an error. This also keeps a client's own "content-type"
    // or ":authority" field from standing beside the values added after the loop.
    if (IsReservedHeader(lower)) continue;
    if (EndsWithBin(lower)) {
      auto decoded = Base64DecodeLoose(value);
      if (!decoded.ok()) {
        return absl::InvalidArgumentError("malformed binary metadata " + Quote(value) +
                                          " in header " + Quote(lower));
      }
      request.metadata.emplace(std::move(lower), std::move(*decoded));
    } else {
      request.metadata.emplace(std::move(lower), value);
    }
  }
  request.metadata.emplace("content-type", rewritten);
  if (authority != nullptr && !authority->empty()) {
    request.metadata.emplace(":authority", *authority);
  }
  return request;
}

Deframer::Deframer(size_t max_message_bytes) : max_(max_message_bytes) {}

// The stage is held in prefix_: fewer than 5 bytes means the prefix is still being collected, and
// exactly 5 means the message bytes are. It stays full until the message is complete, so a later
// Feed resumes where this one stopped. Messages completed before an error stay in ready_ and can
// still be taken with Next.
absl::Status Deframer::Feed(std::string_view bytes) {
  while (error_.ok() && !bytes.empty()) {
    if (prefix_.size() < kFramePrefixBytes) {
      size_t take = std::min(kFramePrefixBytes - prefix_.size(), bytes.size());
      prefix_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (prefix_.size() < kFramePrefixBytes) break;
      const auto* prefix = reinterpret_cast<const unsigned char*>(prefix_.data());
      // The length follows the flag byte, high byte first: 00 00 00 01 02 announces a message of
      // 258 bytes.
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
    // Runs even when the prefix used up the last input byte. An empty message (prefix 00 00 00 00
    // 00) is thus completed at once with take = 0, without waiting for another Feed.
    size_t take = std::min<size_t>(length_ - message_.size(), bytes.size());
    message_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (message_.size() == length_) {
      ready_.push_back(std::move(message_));
      // A moved-from string has an unspecified value, so it is set to empty before the next
      // message is measured by its size.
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
  if (ready_.empty()) return std::nullopt;
  std::string message = std::move(ready_.front());
  ready_.pop_front();
  return message;
}

// The prefix is kept while message bytes are awaited, so an empty one means no message is half
// read. It is also cleared on an error, so after a failed Feed this gives true and the status has
// to be looked at instead.
bool Deframer::AtBoundary() const { return prefix_.empty(); }

// The leading zero byte says uncompressed. `size` must fit in 32 bits, as the cast keeps no more
// than that.
std::string FramePrefix(size_t size) {
  std::string prefix(1, '\0');
  AppendBigEndian32(prefix, static_cast<uint32_t>(size));
  return prefix;
}

// Decoded bytes are appended to `out`, and those of earlier quanta remain there when a later one
// fails. Each quantum is judged alone, which is what lets padding occur mid-stream: "TQ==TWE="
// gives "M" and then "Ma".
absl::Status Base64StreamDecoder::Feed(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    quantum_.push_back(c);
    if (quantum_.size() < 4) continue;
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char q = static_cast<unsigned char>(quantum_[i]);
      if (q == '=') {
        // Padding may only close a quantum: "xx==" or "xxx=".
        if (i < 2) return absl::InvalidArgumentError("illegal base64 data in request body");
        ++padding;
        values[i] = 0;
        continue;
      }
      // Once a "=" has been seen, the rest of the quantum must be "=" as well, so "TQ=x" is
      // refused.
      if (padding > 0 || kBase64Table[q] < 0) {
        return absl::InvalidArgumentError("illegal base64 data in request body");
      }
      values[i] = kBase64Table[q];
    }
    // Four 6-bit values make 24 bits, or three bytes. Each "=" stands for one byte less: "TWFu"
    // gives "Man", while "TQ==" gives only "M".
    uint32_t bits = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<char>(bits));
    quantum_.clear();
  }
  return absl::OkStatus();
}

absl::Status Base64StreamDecoder::Finish() const {
  if (!quantum_.empty()) return absl::InvalidArgumentError("request body ends inside base64 data");
  return absl::OkStatus();
}

std::string Base64Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(kBase64Alphabet[(bits >> 6) & 63]);
    out.push_back(kBase64Alphabet[bits & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte fills two characters and two leftover bytes fill three, the missing low
    // bits being zero. "M" becomes "TQ==", or "TQ" without padding.
    uint32_t bits = uint32_t{in[i]} << 16;
    if (rest == 2) bits |= uint32_t{in[i + 1]} << 8;
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64Alphabet[(bits >> 6) & 63]);
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

absl::StatusOr<std::string> Base64DecodeLoose(std::string_view text) {
  // Padded input must be whole quanta; unpadded input may end with 2 or 3 characters.
  if (text.ends_with("=")) {
    if (text.size() % 4 != 0) return absl::InvalidArgumentError("illegal base64 data");
    text.remove_suffix(text.ends_with("==") ? 2 : 1);
  }
  // A single leftover character carries 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return absl::InvalidArgumentError("illegal base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = kBase64Table[static_cast<unsigned char>(c)];
    if (value < 0) return absl::InvalidArgumentError("illegal base64 data");
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits, of which the low 4 are filler; three hold 18, of which the low 2
  // are. "TWE" thus yields "Ma".
  if (count == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

std::string PercentEncodeGrpcMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    // Printable ASCII passes unchanged except "%", which must be escaped so that decoding can be
    // exact. Other bytes are escaped one at a time: "100%" becomes "100%25", and a two-byte UTF-8
    // character becomes two escapes.
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PercentDecodeGrpcMessage(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = absl::ascii_tolower(static_cast<unsigned char>(c));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present and valid. Otherwise only the "%" is copied and scanning
    // goes on with the next character, so "%%41" decodes to "%A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string CanonicalHeaderName(std::string_view name) {
  // A name with bytes outside the token set is not a header name; leave it as it is.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? absl::ascii_toupper(static_cast<unsigned char>(c))
              : absl::ascii_tolower(static_cast<unsigned char>(c));
    upper = c == '-';
  }
  return out;
}

std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields,
                        bool lower_case_names) {
  // Names are copied because their case may change, while values are only pointed to; `fields`
  // outlives the list. Lowering comes before the sort, so the order is that of the names as
  // written.
  std::vector<std::pair<std::string, const std::string*>> lines;
  lines.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    lines.emplace_back(lower_case_names ? absl::AsciiStrToLower(name) : name, &value);
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string block;
  for (const auto& [name, value] : lines) {
    block.append(name).append(": ").append(*value).append("\r\n");
  }
  return block;
}

std::vector<std::pair<std::string, std::string>> HeaderFields(const Metadata& metadata) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : metadata) {
    std::string lower = absl::AsciiStrToLower(name);
    if (IsReservedHeader(lower) || lower == "content-length" || lower == "transfer-encoding" ||
        lower == "connection" || !IsToken(lower)) {
      continue;
    }
    std::string encoded = EndsWithBin(lower) ? Base64Encode(value, false) : value;
    // Tested after encoding, so a -bin value may hold any bytes, line breaks included. For other
    // names an illegal value loses that one field and the rest are still sent.
    if (!IsLegalFieldValue(encoded)) continue;
    fields.emplace_back(CanonicalHeaderName(lower), std::move(encoded));
  }
  return fields;
}

std::vector<std::pair<std::string, std::string>> TrailerFields(const CallStatus& status) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) {
    fields.emplace_back("grpc-message", PercentEncodeGrpcMessage(status.message));
  }
  if (!status.details.empty()) {
    fields.emplace_back("grpc-status-details-bin", Base64Encode(status.details, false));
  }
  // HeaderFields does the filtering and encoding but returns names in canonical case, hence the
  // second lowering.
  for (auto& [name, value] : HeaderFields(status.trailers)) {
    fields.emplace_back(absl::AsciiStrToLower(name), std::move(value));
  }
  return fields;
}

// The length counts the block alone, without the 5 bytes before it. A status of 0 with no message,
// details or trailers gives "grpc-status: 0\r\n", 16 bytes, so the frame starts 80 00 00 00 10.
std::string TrailerFrameFromFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block = HeaderBlock(fields, true);
  std::string frame(1, static_cast<char>(kTrailerFlag));
  AppendBigEndian32(frame, static_cast<uint32_t>(block.size()));
  frame += block;
  return frame;
}

std::string TrailerFrame(const CallStatus& status) {
  return TrailerFrameFromFields(TrailerFields(status));
}

}  // namespace grpcweb

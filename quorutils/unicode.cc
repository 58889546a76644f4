// UTF-8 decoding and encoding of single code points, lower-casing beyond ASCII, and
// trimming white space beyond ASCII.
#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "absl/strings/ascii.h"
#include "quorutils/other.h"

namespace quorutils {
namespace {

bool IsSpaceRune(uint32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

}  // namespace

size_t DecodeRune(std::string_view text, uint32_t& rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  if (text.empty()) return 0;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1)) return 0;
    rune = (b0 & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2)) return 0;
    rune = (b0 & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) return 0;
    rune =
        (b0 & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

void AppendRune(std::string& out, uint32_t rune) {
  auto put = [&out](uint32_t value) { out += static_cast<char>(value); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | rune >> 6);
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | rune >> 12);
    put(0x80 | (rune >> 6 & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | rune >> 18);
    put(0x80 | (rune >> 12 & 0x3F));
    put(0x80 | (rune >> 6 & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

uint32_t LowerRune(uint32_t rune) {
  if (rune < 0x80) return absl::ascii_tolower(static_cast<unsigned char>(rune));
  // glibc's C.UTF-8 carries the full Unicode case tables; a locale object of its own keeps
  // the answer independent of the process's locale.
  static const locale_t kUTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (kUTF8 == static_cast<locale_t>(0)) return rune;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(rune), kUTF8));
}

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t rune;
    size_t length = DecodeRune(text, rune);
    if (length == 0) {
      out += text[0];
      length = 1;
    } else {
      AppendRune(out, LowerRune(rune));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string TrimSpace(std::string_view text) {
  while (!text.empty()) {
    uint32_t rune;
    size_t n = DecodeRune(text, rune);
    if (n == 0 || !IsSpaceRune(rune)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Find the start of the last sequence: at most 4 bytes back.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    uint32_t rune;
    size_t n = DecodeRune(text.substr(start), rune);
    if (n != text.size() - start || !IsSpaceRune(rune)) break;
    text.remove_suffix(n);
  }
  return std::string(text);
}

}  // namespace quorutils

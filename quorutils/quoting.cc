// Quote: the double-quoted form in which every message of the system shows a text, with
// the table of the code points that it escapes rather than prints.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "quorutils/other.h"

namespace quorutils {
namespace {

struct CodeRange {
  uint32_t first;
  uint32_t last;
};
// Everything outside these ranges (letters, marks, numbers, punctuation, symbols) prints
// as itself.
constexpr CodeRange kNonPrintable[] = {
#include "quorutils/unicode_nonprintable.inc"
};

bool IsPrintable(uint32_t rune) {
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), rune,
                             [](uint32_t r, const CodeRange& range) { return r < range.first; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return rune > it->last;
}

}  // namespace

std::string QuoteIfNeeded(std::string_view text) {
  // A method path or an app name is plain ASCII nearly always: no second copy for those.
  bool plain = std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) return std::string(text);
  std::string quoted = Quote(text);
  // Escapes only ever lengthen the text.
  return quoted.size() == text.size() + 2 ? std::string(text) : quoted;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    uint32_t rune;
    size_t width = DecodeRune(text, rune);
    if (width == 0) {
      unsigned char byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      text.remove_prefix(1);
      continue;
    }
    std::string_view sequence = text.substr(0, width);
    text.remove_prefix(width);
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
      continue;
    }
    if (IsPrintable(rune)) {
      out.append(sequence);
      continue;
    }
    switch (rune) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    int digits;
    if (rune < 0x80) {
      out += "\\x";
      digits = 2;
    } else if (rune < 0x10000) {
      out += "\\u";
      digits = 4;
    } else {
      out += "\\U";
      digits = 8;
    }
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out.push_back(kHex[(rune >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorutils

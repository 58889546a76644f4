/*
 * Takes UTF-8 text apart into code points, lower-cases them and writes them back as bytes, with -1
 * standing for a byte that did not decode.
 */
#include "orbelgen/unicode.h"

#include <locale.h>
#include <wctype.h>

#include "quorutils/other.h"

namespace orbelgen {

DecodedRune DecodeRune(std::string_view text) {
  uint32_t rune;
  const size_t length = quorutils::DecodeRune(text, rune);
  // Length 1, not 0, so a loop advancing by it always gets past the bad byte.
  if (length == 0) return {-1, 1};
  return {static_cast<int32_t>(rune), length};
}

void AppendRune(std::string& out, int32_t rune) {
  const auto put = [&](int32_t value) { out += static_cast<char>(value); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    // U+00E9 gives 0xC3 0xA9: the top bits 3, then the low six bits 0x29.
    put(0xC0 | (rune >> 6));
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | (rune >> 18));
    put(0x80 | ((rune >> 12) & 0x3F));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

int32_t LowerRune(int32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune;
  // glibc's C.UTF-8 carries the full Unicode case tables; a locale object keeps this
  // independent of the process's own locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale, non-ASCII runes stay unchanged; the failed result is kept, not retried.
  if (utf8 == static_cast<locale_t>(0)) return rune;
  return static_cast<int32_t>(towlower_l(static_cast<wint_t>(rune), utf8));
}

}  // namespace orbelgen

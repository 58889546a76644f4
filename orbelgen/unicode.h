// UTF-8 decoding and Unicode lower-case mapping for the names the generator derives
// from file and method names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbelgen {

struct DecodedRune {
  int32_t rune;   // the code point, or -1 when the text does not start a valid sequence
  size_t length;  // bytes taken: the sequence's length, or 1 for an invalid byte
};

// Decodes the UTF-8 sequence at the start of non-empty `text` with quorutils::DecodeRune.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, int32_t rune);

// The Unicode lower-case mapping of one code point.
int32_t LowerRune(int32_t rune);

}  // namespace orbelgen

#include "quorutils/js_text.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "quorutils/other.h"

namespace quorutils {

void AppendJsStringLiteral(std::string& out, std::string_view text, char quote,
                           std::string_view also_escaped) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += quote;
  while (!text.empty()) {
    uint32_t rune = 0;
    size_t length = DecodeRune(text, rune);
    if (length == 0) {
      out += "\\ufffd";
      length = 1;
    } else if (rune == static_cast<unsigned char>(quote) || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (rune < 0x20 || (rune < 0x80 && also_escaped.find(static_cast<char>(rune)) !=
                                                  std::string_view::npos)) {
      out += "\\u00";
      out += kHex[rune >> 4];
      out += kHex[rune & 0xF];
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out += quote;
}

std::string JsStringLiteral(std::string_view text, char quote) {
  std::string out;
  AppendJsStringLiteral(out, text, quote, "<\x7f");
  return out;
}

bool IsJsIdentifier(std::string_view name) {
  if (name.empty() || absl::ascii_isdigit(static_cast<unsigned char>(name[0]))) return false;
  auto allowed = [](char c) {
    return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  if (!std::all_of(name.begin(), name.end(), allowed)) return false;
  return !IsJsReservedWord(name);
}

}  // namespace quorutils

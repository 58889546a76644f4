// Texts that the generator writes into JavaScript source: quoted string literals that
// hold exactly the given text whatever it contains, and identifiers derived from names.
// Names come from the developer's index and proto files; none of them may end a string
// early, run as code, or close an inline <script> when the bundle is pasted into a page.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orbelgen {

// Appends `text` between `quote` characters (' or ") as a literal that JavaScript and,
// with '"', JSON read alike: the quote, backslashes, line terminators and other control
// characters are escaped, and so is every ASCII character in `also_escaped`; bytes that
// are not UTF-8 become U+FFFD.
void AppendStringLiteral(std::string& out, std::string_view text, char quote,
                         std::string_view also_escaped);

// `text` as a JavaScript string literal. Ordinary names come out unchanged between the
// quotes; besides what every literal escapes, "<" (so no bundle pasted into a page closes
// its <script>) and DEL are escaped.
std::string JsStringLiteral(std::string_view text, char quote);

// True for a name that can stand as a binding in an ES module: ASCII letters, digits, "_"
// and "$", not starting with a digit, and not a reserved word.
bool IsJsIdentifier(std::string_view name);

}  // namespace orbelgen

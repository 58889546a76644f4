// JavaScript text, as both code generators (orbelgen and protoc-gen-js) write it into the
// modules they generate: string literals that hold exactly the given text whatever it
// contains, the reserved words no binding of an ES module may take, and identifiers.
// Names come from the developer's index and proto files; none of them may end a string
// early, run as code, or close an inline <script> when the bundle is pasted into a page.
// Each generator adds the names of its own output (globals, runtime names, its functions'
// parameters) where it checks a binding.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace quorutils {

// Appends `text` between `quote` characters (' or ") as a literal that JavaScript and,
// with '"', JSON read alike: the quote, backslashes, line terminators (U+2028 and U+2029
// included) and other control characters are escaped, and so is every ASCII character in
// `also_escaped`; bytes that are not UTF-8 become U+FFFD.
void AppendJsStringLiteral(std::string& out, std::string_view text, char quote,
                           std::string_view also_escaped);

// `text` as a JavaScript string literal. Ordinary names come out unchanged between the
// quotes; besides what every literal escapes, "<" (so no bundle pasted into a page closes
// its <script>) and DEL are escaped.
std::string JsStringLiteral(std::string_view text, char quote);

// ECMAScript 2015 and later, in module code: keywords, the words reserved in strict mode,
// await (reserved in modules), the literals null, true and false, and arguments and eval.
inline constexpr std::string_view kJsReservedWords[] = {
    "arguments", "await",      "break",   "case",    "catch",      "class",     "const",
    "continue",  "debugger",   "default", "delete",  "do",         "else",      "enum",
    "eval",      "export",     "extends", "false",   "finally",    "for",       "function",
    "if",        "implements", "import",  "in",      "instanceof", "interface", "let",
    "new",       "null",       "package", "private", "protected",  "public",    "return",
    "static",    "super",      "switch",  "this",    "throw",      "true",      "try",
    "typeof",    "var",        "void",    "while",   "with",       "yield",
};

constexpr bool IsJsReservedWord(std::string_view name) {
  return std::find(std::begin(kJsReservedWords), std::end(kJsReservedWords), name) !=
         std::end(kJsReservedWords);
}

// True for a name that can stand as a binding in an ES module: ASCII letters, digits, "_"
// and "$", not starting with a digit, and not a reserved word.
bool IsJsIdentifier(std::string_view name);

}  // namespace quorutils

// The words of the JavaScript language that no binding of an ES module may take: the
// reserved words of strict-mode code, its literals, and the two names strict code may not
// bind. Shared by the two code generators, each of which adds the names of its own output
// (globals, runtime names, its functions' parameters) where it checks a binding.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace quorutils {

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

}  // namespace quorutils

#include "protoc-gen-js/names.h"

#include <algorithm>
#include <iterator>

#include "absl/strings/ascii.h"
#include "quorutils/js_text.h"

namespace jsgen {
namespace {

// Object keys that TypeScript declarations rename with a "pb_" prefix: the reserved words
// of ECMAScript 3, which older engines refuse as bare property names.
constexpr std::string_view kObjectKeyReservedWords[] = {
    "abstract", "boolean",   "break",      "byte",     "case",         "catch",  "char",
    "class",    "const",     "continue",   "debugger", "default",      "delete", "do",
    "double",   "else",      "enum",       "export",   "extends",      "false",  "final",
    "finally",  "float",     "for",        "function", "goto",         "if",     "implements",
    "import",   "in",        "instanceof", "int",      "interface",    "long",   "native",
    "new",      "null",      "package",    "private",  "protected",    "public", "return",
    "short",    "static",    "super",      "switch",   "synchronized", "this",   "throw",
    "throws",   "transient", "try",        "typeof",   "var",          "void",   "volatile",
    "while",    "with"};

// Names that a generated module's top-level bindings must avoid besides the language's
// reserved words (quorutils::kJsReservedWords): the globals and runtime names the module
// refers to, and the parameter and local names of its functions (a binding of the same
// name would be hidden inside them).
constexpr std::string_view kReservedBindings[] = {
    // Global values that are not reserved words but that no module should shadow.
    "undefined", "NaN", "Infinity",
    // Module scope and the globals that generated code uses.
    "jspb", "require", "module", "exports", "Object", "parseInt", "wireTypeIs",
    // Parameters and locals of generated functions.
    "msg", "message", "reader", "writer", "f", "value", "map", "obj", "bytes", "includeInstance",
    "opt_data", "opt_index", "opt_value", "opt_includeInstance", "opt_noLazyCreate"};

// Replaces every "_" followed by a word character with that character upper-cased.
std::string SnakeToCamel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '_' && (absl::ascii_isalnum(next) || next == '_')) {
      out += absl::ascii_toupper(next);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string LowerCase(std::string_view text) {
  return absl::AsciiStrToLower(absl::string_view(text.data(), text.size()));
}

std::string UpperFirst(std::string text) {
  if (!text.empty()) text[0] = absl::ascii_toupper(text[0]);
  return text;
}

}  // namespace

std::string ObjectKeyStem(std::string_view field_name) {
  std::string lower = LowerCase(field_name);
  std::string_view stripped = lower;
  if (!stripped.empty() && stripped[0] == '_') stripped.remove_prefix(1);
  return SnakeToCamel(stripped);
}

std::string AccessorStem(std::string_view field_name) {
  return UpperFirst(ObjectKeyStem(field_name));
}

std::string GetterStem(std::string_view field_name) {
  std::string stem = AccessorStem(field_name);
  // jspb.Message.prototype has getExtension and getJsPbMessageId of its own.
  if (stem == "Extension" || stem == "JsPbMessageId") stem += "$";
  return stem;
}

std::string SingularObjectKey(std::string_view field_name) {
  std::string key = ObjectKeyStem(field_name);
  const bool reserved =
      std::find(std::begin(kObjectKeyReservedWords), std::end(kObjectKeyReservedWords), key) !=
      std::end(kObjectKeyReservedWords);
  return reserved ? "pb_" + key : key;
}

std::string OneofStem(std::string_view oneof_name) {
  return UpperFirst(SnakeToCamel(LowerCase(oneof_name)));
}

std::string UpperCase(std::string_view text) {
  return absl::AsciiStrToUpper(absl::string_view(text.data(), text.size()));
}

std::string StringLiteral(std::string_view text) {
  std::string out;
  quorutils::AppendJsStringLiteral(out, text, '\'', "\x7f");
  return out;
}

bool IsReservedBinding(std::string_view name) {
  if (quorutils::IsJsReservedWord(name)) return true;
  return std::find(std::begin(kReservedBindings), std::end(kReservedBindings), name) !=
         std::end(kReservedBindings);
}

}  // namespace jsgen

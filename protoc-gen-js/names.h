// JavaScript names for protobuf fields, oneofs and enum values, following the rules that
// ts-protoc-gen's declarations (.d.ts) use, so that the generated classes offer exactly the
// methods and object keys that TypeScript code and service modules expect; plus the
// string literals of a message module and the identifiers a generated module cannot bind.
#pragma once

#include <string>
#include <string_view>

namespace jsgen {

// The upper camel case stem of a field's accessors: lower-cased, one leading "_" removed,
// every "_x" turned into "X", first letter upper-cased ("foo_bar" gives "FooBar", "fooBar"
// gives "Foobar").
std::string AccessorStem(std::string_view field_name);

// The lower camel case key of a field in a message's object form before any suffix
// ("foo_bar" gives "fooBar").
std::string ObjectKeyStem(std::string_view field_name);

// The stem used by get/set/has/clear of a singular field: AccessorStem with "$" appended
// where the plain name would hide a method of jspb.Message.
std::string GetterStem(std::string_view field_name);

// The key of a singular non-bytes field in the object form: ObjectKeyStem, prefixed with
// "pb_" when it is a JavaScript reserved word.
std::string SingularObjectKey(std::string_view field_name);

// The stem of a oneof's case getter and case enum ("my_kind" gives "MyKind": getMyKindCase,
// MyKindCase).
std::string OneofStem(std::string_view oneof_name);

// ASCII upper case, as used for enum value and oneof case names.
std::string UpperCase(std::string_view text);

// `text` as a single-quoted JavaScript string literal by the rule both generators share
// (quorutils/js_text.h), DEL escaped too. Non-ASCII characters are kept as they are; bytes
// that are not UTF-8 become U+FFFD, so that the module stays UTF-8.
std::string StringLiteral(std::string_view text);

// True when `name` cannot be a binding at the top level of a generated module: JavaScript
// reserved words, globals and runtime names that the module uses, and the parameter and
// local names of its functions.
bool IsReservedBinding(std::string_view name);

}  // namespace jsgen

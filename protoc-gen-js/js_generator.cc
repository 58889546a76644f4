#include "protoc-gen-js/js_generator.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "protoc-gen-js/names.h"
#include "protoc-gen-js/options.h"

namespace jsgen {
namespace {

namespace pb = google::protobuf;
using pb::Descriptor;
using pb::EnumDescriptor;
using pb::FieldDescriptor;
using pb::FileDescriptor;
using pb::OneofDescriptor;

// The well-known types ship, already generated, inside the google-protobuf package.
constexpr std::string_view kWellKnownPrefix = "google/protobuf/";

// Properties that a class (a function) already has, or that generated code defines on
// every message class: a nested type or oneof case enum of the same name cannot be hung
// on the class.
constexpr std::string_view kClassStaticNames[] = {"name",
                                                  "length",
                                                  "prototype",
                                                  "caller",
                                                  "arguments",
                                                  "toObject",
                                                  "deserializeBinary",
                                                  "deserializeBinaryFromReader",
                                                  "repeatedFields_",
                                                  "oneofGroups_",
                                                  "serializeBinaryToWriter"};

// Wire types of the protobuf encoding.
constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireDelimited = 2;
constexpr int kWireFixed32 = 5;

std::string StripProto(std::string_view name) {
  constexpr std::string_view kSuffix = ".proto";
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

std::string_view DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The require() specifier of `to`'s module as seen from `from`'s module.
std::string RequirePath(const std::string& from, const std::string& to) {
  if (to.starts_with(kWellKnownPrefix)) return "google-protobuf/" + ModuleFileName(to);
  std::vector<std::string_view> from_dirs;
  for (std::string_view dir = DirectoryOf(from); !dir.empty();) {
    const size_t slash = dir.find('/');
    from_dirs.push_back(dir.substr(0, slash));
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
  }
  std::string_view rest = to;
  size_t common = 0;
  while (common < from_dirs.size()) {
    const std::string_view& dir = from_dirs[common];
    if (!(rest.size() > dir.size() && rest.substr(0, dir.size()) == dir && rest[dir.size()] == '/'))
      break;
    rest.remove_prefix(dir.size() + 1);
    ++common;
  }
  std::string prefix;
  for (size_t i = common; i < from_dirs.size(); ++i) prefix += "../";
  if (prefix.empty()) prefix = "./";
  return prefix + ModuleFileName(std::string(rest));
}

// A module-level name for a required file: its path with "_pb" appended, every character
// that cannot be part of an identifier replaced by "_".
std::string ImportAlias(const std::string& proto_name) {
  std::string alias = StripProto(proto_name) + "_pb";
  for (char& c : alias) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  if (absl::ascii_isdigit(static_cast<unsigned char>(alias[0]))) alias = "pb_" + alias;
  return alias;
}

std::string NumberLiteral(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool Is64Bit(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return true;
    default:
      return false;
  }
}

// 64-bit integers are JavaScript numbers unless the field asks for decimal strings, which
// keep every digit.
bool IsStringInt(const FieldDescriptor* field) {
  return Is64Bit(field) && field->options().jstype() == pb::FieldOptions::JS_STRING;
}

// The type part of the runtime's reader and writer method names (readSint64, writeFixed32,
// readPackedInt64String...).
std::string RuntimeTypeName(const FieldDescriptor* field) {
  std::string name;
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
      name = "Int32";
      break;
    case FieldDescriptor::TYPE_INT64:
      name = "Int64";
      break;
    case FieldDescriptor::TYPE_UINT32:
      name = "Uint32";
      break;
    case FieldDescriptor::TYPE_UINT64:
      name = "Uint64";
      break;
    case FieldDescriptor::TYPE_SINT32:
      name = "Sint32";
      break;
    case FieldDescriptor::TYPE_SINT64:
      name = "Sint64";
      break;
    case FieldDescriptor::TYPE_FIXED32:
      name = "Fixed32";
      break;
    case FieldDescriptor::TYPE_FIXED64:
      name = "Fixed64";
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      name = "Sfixed32";
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      name = "Sfixed64";
      break;
    case FieldDescriptor::TYPE_FLOAT:
      name = "Float";
      break;
    case FieldDescriptor::TYPE_DOUBLE:
      name = "Double";
      break;
    case FieldDescriptor::TYPE_BOOL:
      name = "Bool";
      break;
    case FieldDescriptor::TYPE_ENUM:
      name = "Enum";
      break;
    case FieldDescriptor::TYPE_STRING:
      name = "String";
      break;
    case FieldDescriptor::TYPE_BYTES:
      name = "Bytes";
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      name = "Message";
      break;
    case FieldDescriptor::TYPE_GROUP:
      name = "Group";
      break;
  }
  if (IsStringInt(field)) name += "String";
  return name;
}

int WireType(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return kWireFixed64;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return kWireFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kWireDelimited;
    default:
      return kWireVarint;
  }
}

bool IsFloatingPoint(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_FLOAT ||
         field->type() == FieldDescriptor::TYPE_DOUBLE;
}

bool IsBytes(const FieldDescriptor* field) { return field->type() == FieldDescriptor::TYPE_BYTES; }

// The JavaScript value of a scalar field that is not set (bytes as base64 text).
std::string DefaultLiteral(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(field->default_value_int32());
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(field->default_value_uint32());
    case FieldDescriptor::CPPTYPE_INT64: {
      const std::string digits = std::to_string(field->default_value_int64());
      return IsStringInt(field) ? StringLiteral(digits) : digits;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const std::string digits = std::to_string(field->default_value_uint64());
      return IsStringInt(field) ? StringLiteral(digits) : digits;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
      return NumberLiteral(static_cast<double>(field->default_value_float()));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return NumberLiteral(field->default_value_double());
    case FieldDescriptor::CPPTYPE_BOOL:
      return field->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return std::to_string(field->default_value_enum()->number());
    case FieldDescriptor::CPPTYPE_STRING:
      return IsBytes(field) ? StringLiteral(absl::Base64Escape(field->default_value_string()))
                            : StringLiteral(field->default_value_string());
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return "null";
}

// The runtime's getter for a singular scalar, which turns an absent value into the default.
std::string ScalarGetterFunction(const FieldDescriptor* field) {
  if (IsFloatingPoint(field)) return "getFloatingPointFieldWithDefault";
  if (field->type() == FieldDescriptor::TYPE_BOOL) return "getBooleanFieldWithDefault";
  return "getFieldWithDefault";
}

// The runtime's setter for a proto3 scalar without presence, which stores the default as
// absent.
std::string ImplicitSetterFunction(const FieldDescriptor* field) {
  if (IsStringInt(field)) return "setProto3StringIntField";
  switch (field->type()) {
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE:
      // The runtime's proto3 float setter drops -0 as if it were the default 0; the
      // writer decides what goes on the wire instead.
      return "setField";
    case FieldDescriptor::TYPE_BOOL:
      return "setProto3BooleanField";
    case FieldDescriptor::TYPE_STRING:
      return "setProto3StringField";
    case FieldDescriptor::TYPE_BYTES:
      return "setProto3BytesField";
    case FieldDescriptor::TYPE_ENUM:
      return "setProto3EnumField";
    default:
      return "setProto3IntField";
  }
}

std::string RepeatedGetterFunction(const FieldDescriptor* field) {
  if (IsFloatingPoint(field)) return "getRepeatedFloatingPointField";
  if (field->type() == FieldDescriptor::TYPE_BOOL) return "getRepeatedBooleanField";
  return "getRepeatedField";
}

// True when `f`, a proto3 field's value without presence, differs from the default and so
// goes on the wire.
std::string NonDefaultTest(const FieldDescriptor* field) {
  if (IsStringInt(field)) return "parseInt(f, 10) !== 0";
  switch (field->type()) {
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE:
      // -0 and NaN are not the default and are written.
      return "!Object.is(f, 0)";
    case FieldDescriptor::TYPE_BOOL:
      return "f";
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return "f.length > 0";
    default:
      return "f !== 0";
  }
}

// The field as declared, for the comment above its accessors.
std::string Declaration(const FieldDescriptor* field) {
  std::string type;
  if (field->is_map()) {
    const FieldDescriptor* value = field->message_type()->map_value();
    type = absl::StrCat("map<", field->message_type()->map_key()->type_name(), ", ",
                        value->message_type() ? value->message_type()->full_name()
                        : value->enum_type()  ? value->enum_type()->full_name()
                                              : value->type_name(),
                        ">");
  } else if (field->message_type() != nullptr) {
    type = field->message_type()->full_name();
  } else if (field->enum_type() != nullptr) {
    type = field->enum_type()->full_name();
  } else {
    type = field->type_name();
  }
  std::string label;
  if (field->real_containing_oneof() != nullptr) {
    label = absl::StrCat("oneof ", field->real_containing_oneof()->name(), ": ");
  } else if (field->is_required()) {
    label = "required ";
  } else if (field->is_repeated() && !field->is_map()) {
    label = "repeated ";
  } else if (field->has_optional_keyword()) {
    label = "optional ";
  }
  std::string options;
  if (IsStringInt(field)) options = " [jstype = JS_STRING]";
  if (field->has_default_value()) {
    options = absl::StrCat(" [default = ", DefaultLiteral(field), "]");
  }
  return absl::StrCat(label, type, " ", field->name(), " = ", field->number(), options);
}

absl::Status CheckMessageSupported(const Descriptor* message) {
  if (message->extension_count() > 0) {
    return absl::UnimplementedError(
        absl::StrCat("extensions are not supported: extension ", message->extension(0)->full_name(),
                     " of ", message->extension(0)->containing_type()->full_name()));
  }
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    if (field->type() == FieldDescriptor::TYPE_GROUP) {
      return absl::UnimplementedError(absl::StrCat("groups are not supported: group ",
                                                   field->message_type()->name(), " (field ",
                                                   field->full_name(), ")"));
    }
  }
  std::vector<std::string> nested_names;
  for (int i = 0; i < message->nested_type_count(); ++i) {
    nested_names.push_back(message->nested_type(i)->name());
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    nested_names.push_back(message->enum_type(i)->name());
  }
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    nested_names.push_back(OneofStem(message->oneof_decl(i)->name()) + "Case");
  }
  for (const std::string& name : nested_names) {
    for (std::string_view taken : kClassStaticNames) {
      if (name == taken) {
        return absl::UnimplementedError(
            absl::StrCat("cannot generate ", message->full_name(), ".", name, ": \"", name,
                         "\" is already a property of every message class"));
      }
    }
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    if (absl::Status status = CheckMessageSupported(message->nested_type(i)); !status.ok()) {
      return status;
    }
  }
  return absl::OkStatus();
}

// Extensions and groups have no form in the generated API: refuse them up front with a
// message naming the construct rather than writing a module that silently drops them.
absl::Status CheckSupported(const FileDescriptor* file) {
  if (file->extension_count() > 0) {
    return absl::UnimplementedError(
        absl::StrCat("extensions are not supported: extension ", file->extension(0)->full_name(),
                     " of ", file->extension(0)->containing_type()->full_name()));
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (absl::Status status = CheckMessageSupported(file->message_type(i)); !status.ok()) {
      return status;
    }
  }
  return absl::OkStatus();
}

// Writes one module. Types of this file are reached through their top-level binding,
// types of other files through the alias of the required module.
class ModuleWriter {
 public:
  ModuleWriter(const FileDescriptor* file, pb::io::Printer* printer)
      : file_(file), printer_(*printer) {}

  void Write() {
    AssignNames();
    WriteHeader();
    for (int i = 0; i < file_->enum_type_count(); ++i) WriteEnum(file_->enum_type(i));
    for (int i = 0; i < file_->message_type_count(); ++i) WriteMessage(file_->message_type(i));
    WriteExports();
  }

 private:
  // Collects the files to require (direct imports, then any other file whose types are
  // used, such as those reached through public imports) and the top-level bindings.
  void AssignNames() {
    std::vector<const FileDescriptor*> required;
    for (int i = 0; i < file_->dependency_count(); ++i) required.push_back(file_->dependency(i));
    for (int i = 0; i < file_->message_type_count(); ++i) {
      CollectUsedFiles(file_->message_type(i), &required);
    }
    std::set<std::string> aliases;
    for (const FileDescriptor* dependency : required) {
      if (aliases_.contains(dependency)) continue;
      std::string alias = ImportAlias(dependency->name());
      for (int n = 2; aliases.contains(alias) || IsReservedBinding(alias); ++n) {
        alias = absl::StrCat(ImportAlias(dependency->name()), "$", n);
      }
      aliases.insert(alias);
      aliases_[dependency] = alias;
      import_order_.push_back(dependency);
    }
    auto bind = [&](const std::string& name) {
      bindings_[name] = IsReservedBinding(name) || aliases.contains(name) ? name + "$" : name;
    };
    for (int i = 0; i < file_->message_type_count(); ++i) bind(file_->message_type(i)->name());
    for (int i = 0; i < file_->enum_type_count(); ++i) bind(file_->enum_type(i)->name());
  }

  void CollectUsedFiles(const Descriptor* message, std::vector<const FileDescriptor*>* files) {
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      const FileDescriptor* used = field->message_type() ? field->message_type()->file()
                                   : field->enum_type()  ? field->enum_type()->file()
                                                         : nullptr;
      if (used != nullptr && used != file_) files->push_back(used);
    }
    for (int i = 0; i < message->nested_type_count(); ++i) {
      CollectUsedFiles(message->nested_type(i), files);
    }
  }

  // The expression naming a message or enum: "Outer.Inner" for this file's types,
  // "other_pb.Outer.Inner" for another file's.
  template <typename TypeDescriptor>
  std::string TypeRef(const TypeDescriptor* type) const {
    const FileDescriptor* file = type->file();
    std::string path = type->full_name();
    if (!file->package().empty()) path = path.substr(file->package().size() + 1);
    if (file != file_) return absl::StrCat(aliases_.at(file), ".", path);
    const size_t dot = path.find('.');
    const std::string top = path.substr(0, dot);
    return bindings_.at(top) + (dot == std::string::npos ? "" : path.substr(dot));
  }

  void WriteHeader() {
    printer_.Print(
        "// Code generated by protoc-gen-js from $file$. DO NOT EDIT.\n"
        "// Message classes for the google-protobuf runtime, as a CommonJS module.\n"
        "'use strict';\n"
        "\n"
        "const jspb = require('google-protobuf');\n",
        "file", file_->name());
    for (const FileDescriptor* dependency : import_order_) {
      printer_.Print("const $alias$ = require($path$);\n", "alias", aliases_.at(dependency), "path",
                     StringLiteral(RequirePath(file_->name(), dependency->name())));
    }
    if (HasFieldsAnywhere()) {
      printer_.Print(
          "\n"
          "// A field whose wire type (0 varint, 1 fixed 64-bit, 2 length-delimited, 5 fixed\n"
          "// 32-bit) differs from its declaration is skipped like an unknown field instead of\n"
          "// being misread.\n"
          "function wireTypeIs(reader, wireType) {\n"
          "  if (reader.getWireType() === wireType) {\n"
          "    return true;\n"
          "  }\n"
          "  reader.skipField();\n"
          "  return false;\n"
          "}\n");
    }
  }

  bool HasFieldsAnywhere() const {
    std::vector<const Descriptor*> pending;
    for (int i = 0; i < file_->message_type_count(); ++i) pending.push_back(file_->message_type(i));
    while (!pending.empty()) {
      const Descriptor* message = pending.back();
      pending.pop_back();
      if (message->field_count() > 0) return true;
      for (int i = 0; i < message->nested_type_count(); ++i) {
        pending.push_back(message->nested_type(i));
      }
    }
    return false;
  }

  void WriteEnum(const EnumDescriptor* enum_type) {
    const std::string target = enum_type->containing_type() == nullptr
                                   ? "const " + TypeRef(enum_type)
                                   : TypeRef(enum_type);
    printer_.Print("\n// Enum $name$.\n$target$ = {\n", "name", enum_type->full_name(), "target",
                   target);
    printer_.Indent();
    for (int i = 0; i < enum_type->value_count(); ++i) {
      printer_.Print("$key$: $number$,\n", "key", UpperCase(enum_type->value(i)->name()), "number",
                     std::to_string(enum_type->value(i)->number()));
    }
    printer_.Outdent();
    printer_.Print("};\n");
  }

  void WriteMessage(const Descriptor* message) {
    if (message->options().map_entry()) return;
    const std::string self = TypeRef(message);
    std::vector<int> repeated;
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      if (field->is_repeated() && !field->is_map()) repeated.push_back(field->number());
    }
    std::vector<std::string> oneof_groups;
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
      const OneofDescriptor* oneof = message->oneof_decl(i);
      std::vector<int> numbers;
      for (int j = 0; j < oneof->field_count(); ++j) numbers.push_back(oneof->field(j)->number());
      oneof_groups.push_back(absl::StrCat("[", absl::StrJoin(numbers, ", "), "]"));
    }

    const bool top_level = message->containing_type() == nullptr;
    printer_.Print("\n// Message $name$.\n", "name", message->full_name());
    printer_.Print(top_level ? "class $self$ extends jspb.Message {\n"
                             : "$self$ = class extends jspb.Message {\n",
                   "self", self);
    printer_.Indent();
    printer_.Print(
        "constructor(opt_data) {\n"
        "  super();\n"
        "  jspb.Message.initialize(this, opt_data, 0, -1, $repeated$, $oneofs$);\n"
        "}\n",
        "repeated", repeated.empty() ? "null" : self + ".repeatedFields_", "oneofs",
        oneof_groups.empty() ? "null" : self + ".oneofGroups_");
    for (int i = 0; i < message->field_count(); ++i) WriteAccessors(message->field(i), self);
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
      printer_.Print(
          "\n"
          "get$stem$Case() {\n"
          "  return jspb.Message.computeOneofCase(this, $self$.oneofGroups_[$index$]);\n"
          "}\n",
          "stem", OneofStem(message->oneof_decl(i)->name()), "self", self, "index",
          std::to_string(i));
    }
    WriteWireMethods(message, self);
    WriteObjectForm(message, self);
    printer_.Outdent();
    printer_.Print(top_level ? "}\n" : "};\n");

    if (!repeated.empty()) {
      printer_.Print("$self$.repeatedFields_ = [$numbers$];\n", "self", self, "numbers",
                     absl::StrJoin(repeated, ", "));
    }
    if (!oneof_groups.empty()) {
      printer_.Print("$self$.oneofGroups_ = [$groups$];\n", "self", self, "groups",
                     absl::StrJoin(oneof_groups, ", "));
    }
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
      const OneofDescriptor* oneof = message->oneof_decl(i);
      printer_.Print("$self$.$stem$Case = {\n", "self", self, "stem", OneofStem(oneof->name()));
      printer_.Indent();
      printer_.Print("$name$_NOT_SET: 0,\n", "name", UpperCase(oneof->name()));
      for (int j = 0; j < oneof->field_count(); ++j) {
        printer_.Print("$name$: $number$,\n", "name", UpperCase(oneof->field(j)->name()), "number",
                       std::to_string(oneof->field(j)->number()));
      }
      printer_.Outdent();
      printer_.Print("};\n");
    }
    for (int i = 0; i < message->enum_type_count(); ++i) WriteEnum(message->enum_type(i));
    for (int i = 0; i < message->nested_type_count(); ++i) WriteMessage(message->nested_type(i));
  }

  // Names and runtime calls shared by the templates of one field.
  std::map<std::string, std::string> FieldVariables(const FieldDescriptor* field,
                                                    const std::string& self) const {
    std::map<std::string, std::string> vars = {
        {"self", self},
        {"number", std::to_string(field->number())},
        {"stem", AccessorStem(field->name())},
        {"getter_stem", GetterStem(field->name())},
        {"declaration", Declaration(field)},
        {"runtime_type", RuntimeTypeName(field)},
    };
    if (field->message_type() != nullptr && !field->is_map()) {
      vars["type"] = TypeRef(field->message_type());
    } else if (!field->is_map()) {
      vars["default"] = DefaultLiteral(field);
      vars["get_function"] = ScalarGetterFunction(field);
    }
    if (const OneofDescriptor* oneof = field->real_containing_oneof(); oneof != nullptr) {
      vars["group"] = absl::StrCat(self, ".oneofGroups_[", oneof->index(), "]");
    }
    return vars;
  }

  void WriteAccessors(const FieldDescriptor* field, const std::string& self) {
    std::map<std::string, std::string> vars = FieldVariables(field, self);
    printer_.Print(vars, "\n// $declaration$\n");
    if (field->is_map()) {
      const FieldDescriptor* value = field->message_type()->map_value();
      vars["value_type"] = value->message_type() ? TypeRef(value->message_type()) : "null";
      printer_.Print(vars,
                     "get$stem$Map(opt_noLazyCreate) {\n"
                     "  return jspb.Message.getMapField(this, $number$, opt_noLazyCreate, "
                     "$value_type$);\n"
                     "}\n"
                     "clear$stem$Map() {\n"
                     "  this.get$stem$Map().clear();\n"
                     "  return this;\n"
                     "}\n");
    } else if (field->is_repeated() && field->message_type() != nullptr) {
      printer_.Print(vars,
                     "get$stem$List() {\n"
                     "  return jspb.Message.getRepeatedWrapperField(this, $type$, $number$);\n"
                     "}\n"
                     "set$stem$List(value) {\n"
                     "  return jspb.Message.setRepeatedWrapperField(this, $number$, value);\n"
                     "}\n"
                     "add$stem$(opt_value, opt_index) {\n"
                     "  return jspb.Message.addToRepeatedWrapperField(this, $number$, opt_value, "
                     "$type$, opt_index);\n"
                     "}\n"
                     "clear$getter_stem$List() {\n"
                     "  return this.set$stem$List([]);\n"
                     "}\n");
    } else if (field->is_repeated()) {
      vars["list_function"] = RepeatedGetterFunction(field);
      printer_.Print(vars,
                     "get$stem$List() {\n"
                     "  return jspb.Message.$list_function$(this, $number$);\n"
                     "}\n"
                     "set$stem$List(value) {\n"
                     "  return jspb.Message.setField(this, $number$, value || []);\n"
                     "}\n"
                     "add$stem$(value, opt_index) {\n"
                     "  jspb.Message.addToRepeatedField(this, $number$, value, opt_index);\n"
                     "  return value;\n"
                     "}\n"
                     "clear$getter_stem$List() {\n"
                     "  return this.set$stem$List([]);\n"
                     "}\n");
      if (IsBytes(field)) {
        printer_.Print(vars,
                       "get$stem$List_asB64() {\n"
                       "  return jspb.Message.bytesListAsB64(this.get$stem$List());\n"
                       "}\n"
                       "get$stem$List_asU8() {\n"
                       "  return jspb.Message.bytesListAsU8(this.get$stem$List());\n"
                       "}\n");
      }
    } else if (field->message_type() != nullptr) {
      printer_.Print(vars,
                     "get$getter_stem$() {\n"
                     "  return jspb.Message.getWrapperField(this, $type$, $number$);\n"
                     "}\n");
      if (vars.contains("group")) {
        printer_.Print(vars,
                       "set$getter_stem$(value) {\n"
                       "  return jspb.Message.setOneofWrapperField(this, $number$, $group$, "
                       "value);\n"
                       "}\n");
      } else {
        printer_.Print(vars,
                       "set$getter_stem$(value) {\n"
                       "  return jspb.Message.setWrapperField(this, $number$, value);\n"
                       "}\n");
      }
      printer_.Print(vars,
                     "clear$getter_stem$() {\n"
                     "  return this.set$getter_stem$(undefined);\n"
                     "}\n"
                     "has$getter_stem$() {\n"
                     "  return jspb.Message.getField(this, $number$) != null;\n"
                     "}\n");
    } else {
      printer_.Print(vars,
                     "get$getter_stem$() {\n"
                     "  return jspb.Message.$get_function$(this, $number$, $default$);\n"
                     "}\n");
      if (vars.contains("group")) {
        printer_.Print(vars,
                       "set$getter_stem$(value) {\n"
                       "  return jspb.Message.setOneofField(this, $number$, $group$, value);\n"
                       "}\n"
                       "clear$getter_stem$() {\n"
                       "  return jspb.Message.setOneofField(this, $number$, $group$, "
                       "undefined);\n"
                       "}\n");
      } else if (field->has_presence()) {
        printer_.Print(vars,
                       "set$getter_stem$(value) {\n"
                       "  return jspb.Message.setField(this, $number$, value);\n"
                       "}\n"
                       "clear$getter_stem$() {\n"
                       "  return jspb.Message.setField(this, $number$, undefined);\n"
                       "}\n");
      } else {
        vars["set_function"] = ImplicitSetterFunction(field);
        printer_.Print(vars,
                       "set$getter_stem$(value) {\n"
                       "  return jspb.Message.$set_function$(this, $number$, value);\n"
                       "}\n");
      }
      if (field->has_presence()) {
        printer_.Print(vars,
                       "has$getter_stem$() {\n"
                       "  return jspb.Message.getField(this, $number$) != null;\n"
                       "}\n");
      }
      if (IsBytes(field)) {
        printer_.Print(vars,
                       "get$stem$_asB64() {\n"
                       "  return jspb.Message.bytesAsB64(this.get$getter_stem$());\n"
                       "}\n"
                       "get$stem$_asU8() {\n"
                       "  return jspb.Message.bytesAsU8(this.get$getter_stem$());\n"
                       "}\n");
      }
    }
  }

  void WriteWireMethods(const Descriptor* message, const std::string& self) {
    printer_.Print(
        "\n"
        "serializeBinary() {\n"
        "  const writer = new jspb.BinaryWriter();\n"
        "  $self$.serializeBinaryToWriter(this, writer);\n"
        "  return writer.getResultBuffer();\n"
        "}\n"
        "\n"
        "static deserializeBinary(bytes) {\n"
        "  return $self$.deserializeBinaryFromReader(new $self$(), new "
        "jspb.BinaryReader(bytes));\n"
        "}\n",
        "self", self);
    WriteReader(message, self);
    WriteWriter(message, self);
  }

  // Reads fields until the reader's end; unknown fields are skipped, and a field that
  // occurs again replaces a scalar, extends a list or merges into a message, as the
  // encoding prescribes.
  void WriteReader(const Descriptor* message, const std::string& self) {
    printer_.Print("\nstatic deserializeBinaryFromReader(msg, reader) {\n");
    printer_.Indent();
    if (message->field_count() == 0) {
      printer_.Print(
          "while (reader.nextField()) {\n"
          "  reader.skipField();\n"
          "}\n"
          "return msg;\n");
      printer_.Outdent();
      printer_.Print("}\n");
      return;
    }
    printer_.Print(
        "while (reader.nextField()) {\n"
        "  switch (reader.getFieldNumber()) {\n");
    printer_.Indent();
    printer_.Indent();
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      std::map<std::string, std::string> vars = FieldVariables(field, self);
      vars["wire_type"] = std::to_string(WireType(field));
      printer_.Print(vars, "case $number$:\n");
      printer_.Indent();
      if (field->is_map()) {
        const FieldDescriptor* key = field->message_type()->map_key();
        const FieldDescriptor* value = field->message_type()->map_value();
        vars["key_reader"] = RuntimeTypeName(key);
        vars["key_default"] = DefaultLiteral(key);
        if (value->message_type() != nullptr) {
          vars["value_type"] = TypeRef(value->message_type());
          printer_.Print(vars,
                         "if (wireTypeIs(reader, 2)) {\n"
                         "  reader.readMessage(msg.get$stem$Map(), (map, reader) =>\n"
                         "    jspb.Map.deserializeBinary(\n"
                         "        map, reader, jspb.BinaryReader.prototype.read$key_reader$,\n"
                         "        jspb.BinaryReader.prototype.readMessage,\n"
                         "        $value_type$.deserializeBinaryFromReader,\n"
                         "        $key_default$, new $value_type$()));\n"
                         "}\n");
        } else {
          vars["value_reader"] = RuntimeTypeName(value);
          vars["value_default"] = DefaultLiteral(value);
          printer_.Print(vars,
                         "if (wireTypeIs(reader, 2)) {\n"
                         "  reader.readMessage(msg.get$stem$Map(), (map, reader) =>\n"
                         "    jspb.Map.deserializeBinary(\n"
                         "        map, reader, jspb.BinaryReader.prototype.read$key_reader$,\n"
                         "        jspb.BinaryReader.prototype.read$value_reader$, null,\n"
                         "        $key_default$, $value_default$));\n"
                         "}\n");
        }
      } else if (field->is_repeated() && field->message_type() != nullptr) {
        printer_.Print(
            vars,
            "if (wireTypeIs(reader, 2)) {\n"
            "  reader.readMessage(msg.add$stem$(), $type$.deserializeBinaryFromReader);\n"
            "}\n");
      } else if (field->is_repeated() && field->is_packable()) {
        // Either encoding is accepted whatever the declaration says.
        printer_.Print(vars,
                       "if (reader.isDelimited()) {\n"
                       "  for (const value of reader.readPacked$runtime_type$()) {\n"
                       "    msg.add$stem$(value);\n"
                       "  }\n"
                       "} else if (wireTypeIs(reader, $wire_type$)) {\n"
                       "  msg.add$stem$(reader.read$runtime_type$());\n"
                       "}\n");
      } else if (field->is_repeated()) {
        printer_.Print(vars,
                       "if (wireTypeIs(reader, $wire_type$)) {\n"
                       "  msg.add$stem$(reader.read$runtime_type$());\n"
                       "}\n");
      } else if (field->message_type() != nullptr) {
        printer_.Print(vars,
                       "if (wireTypeIs(reader, 2)) {\n"
                       "  if (!msg.has$getter_stem$()) {\n"
                       "    msg.set$getter_stem$(new $type$());\n"
                       "  }\n"
                       "  reader.readMessage(msg.get$getter_stem$(), "
                       "$type$.deserializeBinaryFromReader);\n"
                       "}\n");
      } else {
        printer_.Print(vars,
                       "if (wireTypeIs(reader, $wire_type$)) {\n"
                       "  msg.set$getter_stem$(reader.read$runtime_type$());\n"
                       "}\n");
      }
      printer_.Print("break;\n");
      printer_.Outdent();
    }
    printer_.Print(
        "default:\n"
        "  reader.skipField();\n"
        "  break;\n");
    printer_.Outdent();
    printer_.Outdent();
    printer_.Print(
        "  }\n"
        "}\n"
        "return msg;\n");
    printer_.Outdent();
    printer_.Print("}\n");
  }

  // Writes the fields in field number order. Fields without presence are left out when
  // they hold the default; fields with presence are written whenever they are set.
  void WriteWriter(const Descriptor* message, const std::string& self) {
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < message->field_count(); ++i) fields.push_back(message->field(i));
    std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
      return a->number() < b->number();
    });
    printer_.Print("\nstatic serializeBinaryToWriter(message, writer) {\n");
    printer_.Indent();
    bool needs_local = false;
    for (const FieldDescriptor* field : fields) {
      needs_local = needs_local || field->is_repeated() || !field->has_presence();
    }
    if (needs_local) printer_.Print("let f;\n");
    for (const FieldDescriptor* field : fields) {
      std::map<std::string, std::string> vars = FieldVariables(field, self);
      if (field->is_map()) {
        const FieldDescriptor* key = field->message_type()->map_key();
        const FieldDescriptor* value = field->message_type()->map_value();
        vars["key_writer"] = RuntimeTypeName(key);
        vars["value_writer"] = RuntimeTypeName(value);
        vars["value_callback"] =
            value->message_type() != nullptr
                ? absl::StrCat(", ", TypeRef(value->message_type()), ".serializeBinaryToWriter")
                : "";
        printer_.Print(vars,
                       "f = message.get$stem$Map(true);\n"
                       "if (f && f.getLength() > 0) {\n"
                       "  f.serializeBinary($number$, writer, "
                       "jspb.BinaryWriter.prototype.write$key_writer$,\n"
                       "      jspb.BinaryWriter.prototype.write$value_writer$$value_callback$);\n"
                       "}\n");
      } else if (field->is_repeated()) {
        if (field->message_type() != nullptr) {
          vars["write"] = "writeRepeatedMessage";
          vars["extra"] = absl::StrCat(", ", vars["type"], ".serializeBinaryToWriter");
        } else {
          vars["write"] = absl::StrCat(field->is_packed() ? "writePacked" : "writeRepeated",
                                       vars["runtime_type"]);
          vars["extra"] = "";
        }
        printer_.Print(vars, IsBytes(field) ? "f = message.get$stem$List_asU8();\n"
                                            : "f = message.get$stem$List();\n");
        printer_.Print(vars,
                       "if (f.length > 0) {\n"
                       "  writer.$write$($number$, f$extra$);\n"
                       "}\n");
      } else if (field->message_type() != nullptr) {
        printer_.Print(vars,
                       "if (message.has$getter_stem$()) {\n"
                       "  writer.writeMessage($number$, message.get$getter_stem$(), "
                       "$type$.serializeBinaryToWriter);\n"
                       "}\n");
      } else if (field->has_presence()) {
        printer_.Print(vars, IsBytes(field) ? "if (message.has$getter_stem$()) {\n"
                                              "  writer.write$runtime_type$($number$, "
                                              "message.get$stem$_asU8());\n"
                                              "}\n"
                                            : "if (message.has$getter_stem$()) {\n"
                                              "  writer.write$runtime_type$($number$, "
                                              "message.get$getter_stem$());\n"
                                              "}\n");
      } else {
        vars["test"] = NonDefaultTest(field);
        printer_.Print(vars, IsBytes(field) ? "f = message.get$stem$_asU8();\n"
                                            : "f = message.get$getter_stem$();\n");
        printer_.Print(vars,
                       "if ($test$) {\n"
                       "  writer.write$runtime_type$($number$, f);\n"
                       "}\n");
      }
    }
    printer_.Outdent();
    printer_.Print("}\n");
  }

  // The plain-object form, with the keys that ts-protoc-gen's AsObject types declare.
  void WriteObjectForm(const Descriptor* message, const std::string& self) {
    printer_.Print(
        "\n"
        "toObject(opt_includeInstance) {\n"
        "  return $self$.toObject(opt_includeInstance, this);\n"
        "}\n"
        "\n"
        "static toObject(includeInstance, msg) {\n"
        "  const obj = {\n",
        "self", self);
    printer_.Indent();
    printer_.Indent();
    const bool proto2 = message->file()->syntax() == FileDescriptor::SYNTAX_PROTO2;
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      std::map<std::string, std::string> vars = FieldVariables(field, self);
      vars["key"] = ObjectKeyStem(field->name());
      if (field->is_map()) {
        const FieldDescriptor* value = field->message_type()->map_value();
        vars["convert"] =
            value->message_type() != nullptr
                ? absl::StrCat("includeInstance, ", TypeRef(value->message_type()), ".toObject")
                : "";
        printer_.Print(vars, "$key$Map: msg.get$stem$Map().toObject($convert$),\n");
      } else if (field->is_repeated() && field->message_type() != nullptr) {
        printer_.Print(vars,
                       "$key$List: jspb.Message.toObjectList(msg.get$stem$List(), "
                       "$type$.toObject, includeInstance),\n");
      } else if (field->is_repeated()) {
        printer_.Print(vars, IsBytes(field) ? "$key$List: msg.get$stem$List_asB64(),\n"
                                            : "$key$List: msg.get$stem$List().slice(),\n");
      } else if (field->message_type() != nullptr) {
        vars["key"] = SingularObjectKey(field->name());
        printer_.Print(vars,
                       "$key$: msg.has$getter_stem$() ? $type$.toObject(includeInstance, "
                       "msg.get$getter_stem$()) : undefined,\n");
      } else {
        if (!IsBytes(field)) vars["key"] = SingularObjectKey(field->name());
        vars["value"] = IsBytes(field) ? absl::StrCat("msg.get", vars["stem"], "_asB64()")
                                       : absl::StrCat("msg.get", vars["getter_stem"], "()");
        // proto2 fields without a declared default read as absent in the object form.
        if (proto2 && !field->has_default_value()) {
          printer_.Print(vars, "$key$: msg.has$getter_stem$() ? $value$ : undefined,\n");
        } else {
          printer_.Print(vars, "$key$: $value$,\n");
        }
      }
    }
    printer_.Outdent();
    printer_.Outdent();
    printer_.Print(
        "  };\n"
        "  if (includeInstance) {\n"
        "    obj.$$jspbMessageInstance = msg;\n"
        "  }\n"
        "  return obj;\n"
        "}\n");
  }

  void WriteExports() {
    printer_.Print("\n");
    for (int i = 0; i < file_->message_type_count(); ++i) {
      const std::string& name = file_->message_type(i)->name();
      printer_.Print("exports.$name$ = $binding$;\n", "name", name, "binding", bindings_.at(name));
    }
    for (int i = 0; i < file_->enum_type_count(); ++i) {
      const std::string& name = file_->enum_type(i)->name();
      printer_.Print("exports.$name$ = $binding$;\n", "name", name, "binding", bindings_.at(name));
    }
  }

  const FileDescriptor* file_;
  pb::io::Printer& printer_;
  std::map<const FileDescriptor*, std::string> aliases_;
  std::vector<const FileDescriptor*> import_order_;
  std::map<std::string, std::string> bindings_;
};

}  // namespace

std::string ModuleFileName(const std::string& proto_name) {
  return StripProto(proto_name) + "_pb.js";
}

bool JsGenerator::Generate(const FileDescriptor* file, const std::string& parameter,
                           pb::compiler::GeneratorContext* context, std::string* error) const {
  if (absl::StatusOr<GeneratorOptions> options = ParseGeneratorOptions(parameter); !options.ok()) {
    *error = std::string(options.status().message());
    return false;
  }
  if (absl::Status status = CheckSupported(file); !status.ok()) {
    *error = std::string(status.message());
    return false;
  }
  std::unique_ptr<pb::io::ZeroCopyOutputStream> output(context->Open(ModuleFileName(file->name())));
  pb::io::Printer printer(output.get(), '$');
  ModuleWriter(file, &printer).Write();
  if (printer.failed()) {
    *error = "cannot write " + ModuleFileName(file->name());
    return false;
  }
  return true;
}

}  // namespace jsgen

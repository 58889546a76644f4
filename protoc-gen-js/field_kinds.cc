#include "protoc-gen-js/field_kinds.h"

#include <google/protobuf/descriptor.pb.h>

#include <charconv>
#include <cmath>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "protoc-gen-js/names.h"

namespace jsgen {

namespace pb = google::protobuf;
using pb::FieldDescriptor;

namespace {

// Wire types of the protobuf encoding.
constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireDelimited = 2;
constexpr int kWireFixed32 = 5;

std::string NumberLiteral(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

FieldKind KindOf(const FieldDescriptor* field) {
  if (field->is_map()) return FieldKind::kMap;
  if (field->is_repeated()) {
    return field->message_type() != nullptr ? FieldKind::kRepeatedMessage
                                            : FieldKind::kRepeatedScalar;
  }
  return field->message_type() != nullptr ? FieldKind::kMessage : FieldKind::kScalar;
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

bool IsStringInt(const FieldDescriptor* field) {
  return Is64Bit(field) && field->options().jstype() == pb::FieldOptions::JS_STRING;
}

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

std::string ScalarGetterFunction(const FieldDescriptor* field) {
  if (IsFloatingPoint(field)) return "getFloatingPointFieldWithDefault";
  if (field->type() == FieldDescriptor::TYPE_BOOL) return "getBooleanFieldWithDefault";
  return "getFieldWithDefault";
}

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

}  // namespace jsgen

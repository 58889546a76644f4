// What the generated code needs to know about a field's kind and type: which of the five
// shapes of accessors and wire code it gets, the runtime's reader, writer, getter and
// setter names for its type, its wire type, its default as a JavaScript value, and its
// declaration as the comment above its accessors shows it.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

namespace jsgen {

// The shapes of generated field code; each has its accessors, decoding, encoding and
// object-form entry written by a writer of its own.
enum class FieldKind {
  kMap,
  kRepeatedMessage,
  kRepeatedScalar,
  kMessage,
  kScalar,
};

FieldKind KindOf(const google::protobuf::FieldDescriptor* field);

bool Is64Bit(const google::protobuf::FieldDescriptor* field);

// 64-bit integers are JavaScript numbers unless the field asks for decimal strings, which
// keep every digit.
bool IsStringInt(const google::protobuf::FieldDescriptor* field);

bool IsFloatingPoint(const google::protobuf::FieldDescriptor* field);

bool IsBytes(const google::protobuf::FieldDescriptor* field);

// The type part of the runtime's reader and writer method names (readSint64, writeFixed32,
// readPackedInt64String...).
std::string RuntimeTypeName(const google::protobuf::FieldDescriptor* field);

// The wire type of one value of the field (0 varint, 1 fixed 64-bit, 2 length-delimited,
// 5 fixed 32-bit).
int WireType(const google::protobuf::FieldDescriptor* field);

// The JavaScript value of a scalar field that is not set (bytes as base64 text).
std::string DefaultLiteral(const google::protobuf::FieldDescriptor* field);

// The runtime's getter for a singular scalar, which turns an absent value into the default.
std::string ScalarGetterFunction(const google::protobuf::FieldDescriptor* field);

// The runtime's setter for a proto3 scalar without presence, which stores the default as
// absent.
std::string ImplicitSetterFunction(const google::protobuf::FieldDescriptor* field);

// The runtime's getter for a repeated scalar.
std::string RepeatedGetterFunction(const google::protobuf::FieldDescriptor* field);

// True when `f`, a proto3 field's value without presence, differs from the default and so
// goes on the wire.
std::string NonDefaultTest(const google::protobuf::FieldDescriptor* field);

// The field as declared, for the comment above its accessors.
std::string Declaration(const google::protobuf::FieldDescriptor* field);

}  // namespace jsgen

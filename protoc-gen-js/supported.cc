#include "protoc-gen-js/supported.h"

#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "protoc-gen-js/names.h"

namespace jsgen {

namespace pb = google::protobuf;
using pb::Descriptor;
using pb::FieldDescriptor;
using pb::FileDescriptor;

namespace {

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

}  // namespace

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

}  // namespace jsgen

// Writes one message module: the requires and top-level bindings, the enums, each
// message class with its constructor, accessors, wire methods and object form, and the
// exports. Types of this file are reached through their top-level binding, types of other
// files through the alias of the required module.
//
// The field code of each kind (map, repeated message, repeated scalar, message, scalar)
// lives in a file of its own: map_fields.cc, repeated_fields.cc, singular_fields.cc; this
// class's message writers choose a field's writer by its kind.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

namespace jsgen {

class ModuleWriter {
 public:
  ModuleWriter(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* printer)
      : file_(file), printer_(*printer) {}

  void Write();

 private:
  using Descriptor = google::protobuf::Descriptor;
  using EnumDescriptor = google::protobuf::EnumDescriptor;
  using FieldDescriptor = google::protobuf::FieldDescriptor;
  using FileDescriptor = google::protobuf::FileDescriptor;
  using OneofDescriptor = google::protobuf::OneofDescriptor;
  // A template's variables, by name.
  using Variables = std::map<std::string, std::string>;

  // Collects the files to require (direct imports, then any other file whose types are
  // used, such as those reached through public imports) and the top-level bindings.
  void AssignNames();
  void CollectUsedFiles(const Descriptor* message, std::vector<const FileDescriptor*>* files);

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

  void WriteHeader();
  bool HasFieldsAnywhere() const;
  void WriteEnum(const EnumDescriptor* enum_type);
  void WriteMessage(const Descriptor* message);
  void WriteExports();

  // Names and runtime calls shared by the templates of one field.
  Variables FieldVariables(const FieldDescriptor* field, const std::string& self) const;

  // A message's parts that hold one piece per field; each picks the field's writer by kind.
  void WriteAccessors(const FieldDescriptor* field, const std::string& self);
  void WriteWireMethods(const Descriptor* message, const std::string& self);
  // Reads fields until the reader's end; unknown fields are skipped, and a field that
  // occurs again replaces a scalar, extends a list or merges into a message, as the
  // encoding prescribes.
  void WriteReader(const Descriptor* message, const std::string& self);
  // Writes the fields in field number order. Fields without presence are left out when
  // they hold the default; fields with presence are written whenever they are set.
  void WriteWriter(const Descriptor* message, const std::string& self);
  // The plain-object form, with the keys that ts-protoc-gen's AsObject types declare.
  void WriteObjectForm(const Descriptor* message, const std::string& self);

  // map_fields.cc
  void WriteMapAccessors(const FieldDescriptor* field, Variables& vars);
  void WriteMapDecoding(const FieldDescriptor* field, Variables& vars);
  void WriteMapEncoding(const FieldDescriptor* field, Variables& vars);
  void WriteMapObjectEntry(const FieldDescriptor* field, Variables& vars);

  // repeated_fields.cc
  void WriteRepeatedMessageAccessors(const FieldDescriptor* field, Variables& vars);
  void WriteRepeatedMessageDecoding(const FieldDescriptor* field, Variables& vars);
  void WriteRepeatedMessageEncoding(const FieldDescriptor* field, Variables& vars);
  void WriteRepeatedMessageObjectEntry(const FieldDescriptor* field, Variables& vars);
  void WriteRepeatedScalarAccessors(const FieldDescriptor* field, Variables& vars);
  void WriteRepeatedScalarDecoding(const FieldDescriptor* field, Variables& vars);
  void WriteRepeatedScalarEncoding(const FieldDescriptor* field, Variables& vars);
  void WriteRepeatedScalarObjectEntry(const FieldDescriptor* field, Variables& vars);
  // The end of both repeated kinds' encoding, once the list is in `f`.
  void WriteRepeatedListEncoding(const FieldDescriptor* field, Variables& vars);

  // singular_fields.cc
  void WriteMessageAccessors(const FieldDescriptor* field, Variables& vars);
  void WriteMessageDecoding(const FieldDescriptor* field, Variables& vars);
  void WriteMessageEncoding(const FieldDescriptor* field, Variables& vars);
  void WriteMessageObjectEntry(const FieldDescriptor* field, Variables& vars);
  void WriteScalarAccessors(const FieldDescriptor* field, Variables& vars);
  void WriteScalarDecoding(const FieldDescriptor* field, Variables& vars);
  void WriteScalarEncoding(const FieldDescriptor* field, Variables& vars);
  void WriteScalarObjectEntry(const FieldDescriptor* field, Variables& vars);

  const FileDescriptor* file_;
  google::protobuf::io::Printer& printer_;
  std::map<const FileDescriptor*, std::string> aliases_;
  std::vector<const FileDescriptor*> import_order_;
  std::map<std::string, std::string> bindings_;
};

}  // namespace jsgen

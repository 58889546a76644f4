#include "absl/strings/str_cat.h"
#include "protoc-gen-js/field_kinds.h"
#include "protoc-gen-js/module_writer.h"
#include "protoc-gen-js/names.h"

namespace jsgen {

// Repeated fields, of messages and of scalars: list accessors, either encoding of a packable
// scalar accepted, packed or not written as declared.

void ModuleWriter::WriteRepeatedMessageAccessors(const FieldDescriptor* /*field*/,
                                                 Variables& vars) {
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
}

void ModuleWriter::WriteRepeatedMessageDecoding(const FieldDescriptor* /*field*/, Variables& vars) {
  printer_.Print(vars,
                 "if (wireTypeIs(reader, 2)) {\n"
                 "  reader.readMessage(msg.add$stem$(), $type$.deserializeBinaryFromReader);\n"
                 "}\n");
}

void ModuleWriter::WriteRepeatedMessageEncoding(const FieldDescriptor* field, Variables& vars) {
  vars["write"] = "writeRepeatedMessage";
  vars["extra"] = absl::StrCat(", ", vars["type"], ".serializeBinaryToWriter");
  WriteRepeatedListEncoding(field, vars);
}

void ModuleWriter::WriteRepeatedMessageObjectEntry(const FieldDescriptor* /*field*/,
                                                   Variables& vars) {
  printer_.Print(vars,
                 "$key$List: jspb.Message.toObjectList(msg.get$stem$List(), "
                 "$type$.toObject, includeInstance),\n");
}

void ModuleWriter::WriteRepeatedScalarAccessors(const FieldDescriptor* field, Variables& vars) {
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
}

void ModuleWriter::WriteRepeatedScalarDecoding(const FieldDescriptor* field, Variables& vars) {
  if (field->is_packable()) {
    // Either encoding is accepted whatever the declaration says.
    printer_.Print(vars,
                   "if (reader.isDelimited()) {\n"
                   "  for (const value of reader.readPacked$runtime_type$()) {\n"
                   "    msg.add$stem$(value);\n"
                   "  }\n"
                   "} else if (wireTypeIs(reader, $wire_type$)) {\n"
                   "  msg.add$stem$(reader.read$runtime_type$());\n"
                   "}\n");
  } else {
    printer_.Print(vars,
                   "if (wireTypeIs(reader, $wire_type$)) {\n"
                   "  msg.add$stem$(reader.read$runtime_type$());\n"
                   "}\n");
  }
}

void ModuleWriter::WriteRepeatedScalarEncoding(const FieldDescriptor* field, Variables& vars) {
  vars["write"] =
      absl::StrCat(field->is_packed() ? "writePacked" : "writeRepeated", vars["runtime_type"]);
  vars["extra"] = "";
  WriteRepeatedListEncoding(field, vars);
}

void ModuleWriter::WriteRepeatedScalarObjectEntry(const FieldDescriptor* field, Variables& vars) {
  printer_.Print(vars, IsBytes(field) ? "$key$List: msg.get$stem$List_asB64(),\n"
                                      : "$key$List: msg.get$stem$List().slice(),\n");
}

void ModuleWriter::WriteRepeatedListEncoding(const FieldDescriptor* field, Variables& vars) {
  printer_.Print(vars, IsBytes(field) ? "f = message.get$stem$List_asU8();\n"
                                      : "f = message.get$stem$List();\n");
  printer_.Print(vars,
                 "if (f.length > 0) {\n"
                 "  writer.$write$($number$, f$extra$);\n"
                 "}\n");
}

}  // namespace jsgen

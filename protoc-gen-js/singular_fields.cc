#include "absl/strings/str_cat.h"
#include "protoc-gen-js/field_kinds.h"
#include "protoc-gen-js/module_writer.h"
#include "protoc-gen-js/names.h"

namespace jsgen {

// Singular fields, of a message type and of a scalar type: get/set/clear (has where the
// field has presence), with oneof members set through their group.

void ModuleWriter::WriteMessageAccessors(const FieldDescriptor* /*field*/, Variables& vars) {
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
}

void ModuleWriter::WriteMessageDecoding(const FieldDescriptor* /*field*/, Variables& vars) {
  printer_.Print(vars,
                 "if (wireTypeIs(reader, 2)) {\n"
                 "  if (!msg.has$getter_stem$()) {\n"
                 "    msg.set$getter_stem$(new $type$());\n"
                 "  }\n"
                 "  reader.readMessage(msg.get$getter_stem$(), "
                 "$type$.deserializeBinaryFromReader);\n"
                 "}\n");
}

void ModuleWriter::WriteMessageEncoding(const FieldDescriptor* /*field*/, Variables& vars) {
  printer_.Print(vars,
                 "if (message.has$getter_stem$()) {\n"
                 "  writer.writeMessage($number$, message.get$getter_stem$(), "
                 "$type$.serializeBinaryToWriter);\n"
                 "}\n");
}

void ModuleWriter::WriteMessageObjectEntry(const FieldDescriptor* field, Variables& vars) {
  vars["key"] = SingularObjectKey(field->name());
  printer_.Print(vars,
                 "$key$: msg.has$getter_stem$() ? $type$.toObject(includeInstance, "
                 "msg.get$getter_stem$()) : undefined,\n");
}

void ModuleWriter::WriteScalarAccessors(const FieldDescriptor* field, Variables& vars) {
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

void ModuleWriter::WriteScalarDecoding(const FieldDescriptor* /*field*/, Variables& vars) {
  printer_.Print(vars,
                 "if (wireTypeIs(reader, $wire_type$)) {\n"
                 "  msg.set$getter_stem$(reader.read$runtime_type$());\n"
                 "}\n");
}

void ModuleWriter::WriteScalarEncoding(const FieldDescriptor* field, Variables& vars) {
  if (field->has_presence()) {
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

void ModuleWriter::WriteScalarObjectEntry(const FieldDescriptor* field, Variables& vars) {
  const bool proto2 = field->file()->syntax() == FileDescriptor::SYNTAX_PROTO2;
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

}  // namespace jsgen

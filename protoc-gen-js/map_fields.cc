#include "absl/strings/str_cat.h"
#include "protoc-gen-js/field_kinds.h"
#include "protoc-gen-js/module_writer.h"
#include "protoc-gen-js/names.h"

namespace jsgen {

// Map fields: a jspb.Map behind get/clear, entries read and written as key/value messages.

void ModuleWriter::WriteMapAccessors(const FieldDescriptor* field, Variables& vars) {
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
}

void ModuleWriter::WriteMapDecoding(const FieldDescriptor* field, Variables& vars) {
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
}

void ModuleWriter::WriteMapEncoding(const FieldDescriptor* field, Variables& vars) {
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
}

void ModuleWriter::WriteMapObjectEntry(const FieldDescriptor* field, Variables& vars) {
  const FieldDescriptor* value = field->message_type()->map_value();
  vars["convert"] =
      value->message_type() != nullptr
          ? absl::StrCat("includeInstance, ", TypeRef(value->message_type()), ".toObject")
          : "";
  printer_.Print(vars, "$key$Map: msg.get$stem$Map().toObject($convert$),\n");
}

}  // namespace jsgen

// protoc's code generator for JavaScript: for each proto file "NAME.proto" it writes the
// CommonJS module "NAME_pb.js", whose message classes are built on the google-protobuf
// runtime (jspb.Message, jspb.BinaryReader, jspb.BinaryWriter) and offer the methods and
// object forms that ts-protoc-gen's declarations and its service modules rely on.
#pragma once

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>

namespace jsgen {

class JsGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;

  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace jsgen

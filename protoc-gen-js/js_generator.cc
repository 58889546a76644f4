#include "protoc-gen-js/js_generator.h"

#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <memory>

#include "absl/status/status.h"
#include "protoc-gen-js/module_paths.h"
#include "protoc-gen-js/module_writer.h"
#include "protoc-gen-js/options.h"
#include "protoc-gen-js/supported.h"

namespace jsgen {

namespace pb = google::protobuf;
using pb::FileDescriptor;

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

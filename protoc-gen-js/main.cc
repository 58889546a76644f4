// Entry point of protoc-gen-js: protoc runs it as the plug-in behind --js_out and talks to
// it over standard input and output.
#include <google/protobuf/compiler/plugin.h>

#include "protoc-gen-js/js_generator.h"

int main(int argc, char* argv[]) {
  jsgen::JsGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}

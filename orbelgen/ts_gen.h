// The protocol compiler driver: parsing each proto file to learn its package, messages
// and services, and running protoc with the TypeScript/gRPC-Web plug-in to write the
// message and service modules that the wrapper module imports.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "google/protobuf/compiler/importer.h"
#include "google/protobuf/descriptor.h"

namespace orbelgen {

// The message of a failed plug-in lookup. Build scripts show it to developers as is.
inline constexpr std::string_view kCantFindPlugin =
    "Can't find protoc-gen-ts, you can run \"npm install -D ts-protoc-gen\"";

// The JavaScript message generator that protoc runs for --js_out.
inline constexpr std::string_view kJsPluginName = "protoc-gen-js";

// Where protoc finds protoc-gen-js: none when it is on PATH (protoc looks there itself),
// else the copy beside this executable; an error saying how to install it when neither.
absl::StatusOr<std::optional<std::string>> FindJsPlugin();

// The files that `file` imports, directly or not, that lie under `import_root` (the
// proto's folder, which protoc gets with -I), as their import names, each after the files
// it imports itself. The modules protoc writes require them by these names.
std::vector<std::string> ImportedProtoFiles(const google::protobuf::FileDescriptor& file,
                                            const std::string& import_root);

// Runs protoc for `proto` into the directory `dir`, as the developer's build would by hand:
// the gRPC-Web service module through the TypeScript plug-in that npx finds, the message
// modules through protoc-gen-js (FindJsPlugin), `dir` made first; the files `proto`
// imports (names relative to its folder, as ImportedProtoFiles gives them) are generated
// into `dir` too. protoc's output is the generator's own; its failure is returned as
// RunProgram tells it ("exit status 1").
absl::Status RunProtoc(const std::string& proto, const std::string& dir,
                       const std::vector<std::string>& imports);

// A proto file's base name: its last path element, lower-cased, without one ".proto".
std::string ProtoBaseName(std::string_view path);

// A proto file's module stem: its last path element without one ".proto", letter case
// kept. protoc and the plug-in name the modules they write after it.
std::string ProtoFileStem(std::string_view path);

// One parsed proto file. The descriptors live as long as this object.
class ParsedProto {
 public:
  const google::protobuf::FileDescriptor* file() const { return file_; }

 private:
  friend class ProtoParser;
  std::unique_ptr<google::protobuf::compiler::MultiFileErrorCollector> errors_;
  std::unique_ptr<google::protobuf::compiler::Importer> importer_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
};

// Parses proto files. The file itself is opened by the path given; an import is looked
// up under that file's folder first, as protoc does with the -I orbelgen gives it, then
// relative to the working directory; the well-known "google/protobuf/" files come built
// in when no such file is on disk. Each Parse is a parse of its own: nothing is shared
// between two calls.
class ProtoParser {
 public:
  ProtoParser();
  ~ProtoParser();
  ProtoParser(const ProtoParser&) = delete;
  ProtoParser& operator=(const ProtoParser&) = delete;

  // Parses and links `path` with its imports. The first error, as
  // "file:line:column: message", fails the parse.
  absl::StatusOr<std::unique_ptr<ParsedProto>> Parse(const std::string& path);

 private:
  std::unique_ptr<google::protobuf::compiler::SourceTree> source_tree_;
};

}  // namespace orbelgen

// The generator: the loaded index file, the proto parser and the -rel setting, on which
// both modes work. -dep lists the input files for a build system; generation runs protoc
// for every proto file and writes the wrapper and dial modules under "lib". The run of
// each mode is here, top to bottom; each of its steps is a call into the unit that does it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"
#include "orbelgen/index.h"
#include "orbelgen/ts_gen.h"

namespace orbelgen {

// Receives a piece of output in one call and reports whether writing it failed.
using Writer = std::function<absl::Status(std::string_view)>;

// A Writer onto a file descriptor (standard output in the -dep mode).
Writer FdWriter(int fd);

// The dependency list as a compact JSON array followed by a line feed, escaped so that it
// can be pasted into HTML: "<", ">", "&", U+2028 and U+2029 as \u escapes; bytes that are
// not valid UTF-8 become U+FFFD. An empty list is written as null.
std::string EncodeDeps(const std::vector<std::string>& deps);

class Generator {
 public:
  Generator(OrbelIndex index, bool rel_path);

  const OrbelIndex& index() const { return index_; }

  // Writes the dependency list in one piece.
  absl::Status ShowFileDeps(const Writer& out) const;

  // Generation mode: every proto file in index order, then the dial module.
  absl::Status GenerateJS(const std::string& out_dir);

  // Runs protoc with the plug-ins for `proto` into the directory `dir` (RunProtoc), with the
  // files `proto` imports (names relative to its folder, as ImportedProtoFiles gives them)
  // generated into `dir` too.
  absl::Status GenTS(const std::string& proto, const std::string& dir,
                     const std::vector<std::string>& imports = {});

  // Writes the service wrapper module "index.js" for `file` into `dir`.
  absl::Status GenLibIndex(const google::protobuf::FileDescriptor& file, const std::string& dir);

  // Writes the dial module "zdialapp.js" into the lib directory `lib_dir`.
  absl::Status GenDialApp(const std::string& lib_dir);

  // The TypeScript declarations beside them: "index.d.ts" and "zdialapp.d.ts".
  absl::Status GenLibIndexTypes(const google::protobuf::FileDescriptor& file,
                                const std::string& dir);
  absl::Status GenDialAppTypes(const std::string& lib_dir);

 private:
  OrbelIndex index_;
  ProtoParser proto_parser_;
  bool rel_path_;
};

// Writes "package.json" into the lib directory. The lib holds ES modules (index.js,
// zdialapp.js) beside CommonJS ones (the *_pb.js and *_pb_service.js that protoc writes);
// a package.json without "type" makes bundlers tell each file's kind by its syntax,
// whatever "type" the app's own package.json states.
absl::Status WriteLibPackage(const std::string& lib_dir);

// Loads the index file and makes the generator; a failure to load is returned unchanged.
absl::StatusOr<std::unique_ptr<Generator>> NewGenerator(const std::string& index_path,
                                                        bool rel_path);

}  // namespace orbelgen

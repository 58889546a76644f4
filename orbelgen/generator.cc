/*
 * Creates the Generator from an index file and supplies its dependency-list output and the lib
 * directory's package.json. NewGenerator loads the index before constructing anything, so a
 * Generator made through it holds a successfully loaded index. ShowFileDeps encodes the whole list
 * first and then calls the Writer once.
 */
#include "orbelgen/generator.h"

#include "orbelgen/js_text.h"
#include "quorutils/file.h"

namespace orbelgen {

Writer FdWriter(int fd) {
  // The descriptor is captured by value and not closed here, so the caller must keep it open while
  // the Writer is in use.
  return [fd](std::string_view data) -> absl::Status {
    if (int error = quorutils::WriteAll(fd, data); error != 0) {
      return absl::ErrnoToStatus(error, "write");
    }
    return absl::OkStatus();
  };
}

std::string EncodeDeps(const std::vector<std::string>& deps) {
  if (deps.empty()) return "null\n";
  std::string out = "[";
  for (size_t i = 0; i < deps.size(); ++i) {
    if (i > 0) out += ',';
    // The last argument names the characters to escape in addition to those a string literal
    // requires.
    AppendStringLiteral(out, deps[i], '"', "<>&");
  }
  out += "]\n";
  return out;
}

Generator::Generator(OrbelIndex index, bool rel_path)
    : index_(std::move(index)), rel_path_(rel_path) {}

absl::Status Generator::ShowFileDeps(const Writer& out) const {
  return out(EncodeDeps(index_.Deps()));
}

absl::Status WriteLibPackage(const std::string& lib_dir) {
  constexpr std::string_view kLibPackage = R"({
  "description": "Written by orbelgen. ES modules (index.js, zdialapp.js) beside CommonJS modules (*_pb.js, *_pb_service.js); no type field on purpose, so that a bundler tells each file's kind by its syntax, whatever the app's package.json says.",
  "private": true
}
)";
  return quorutils::SaveToFile(kLibPackage, quorutils::CleanPath(lib_dir + "/package.json"));
}

absl::StatusOr<std::unique_ptr<Generator>> NewGenerator(const std::string& index_path,
                                                        bool rel_path) {
  absl::StatusOr<OrbelIndex> index = NewOrbelIndex(index_path);
  if (!index.ok()) return index.status();
  return std::make_unique<Generator>(*std::move(index), rel_path);
}

}  // namespace orbelgen

#include "orbelgen/generator.h"

#include <unistd.h>

#include "absl/strings/str_cat.h"
#include "orbelgen/dialapp_tpl.h"
#include "orbelgen/index_tpl.h"
#include "orbelgen/types_tpl.h"
#include "quorutils/file.h"
#include "quorutils/js_text.h"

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
    quorutils::AppendJsStringLiteral(out, deps[i], '"', "<>&");
  }
  out += "]\n";
  return out;
}

absl::StatusOr<std::unique_ptr<Generator>> NewGenerator(const std::string& index_path,
                                                        bool rel_path) {
  absl::StatusOr<OrbelIndex> index = NewOrbelIndex(index_path);
  if (!index.ok()) return index.status();
  return std::make_unique<Generator>(*std::move(index), rel_path);
}

Generator::Generator(OrbelIndex index, bool rel_path)
    : index_(std::move(index)), rel_path_(rel_path) {}

absl::Status Generator::ShowFileDeps(const Writer& out) const {
  return out(EncodeDeps(index_.Deps()));
}

// The whole generation, one step a line; each step is its unit's (ts_gen parses and runs
// protoc, index_tpl and types_tpl write the wrapper module and its declarations,
// dialapp_tpl the dial module). The first failure ends the run.
absl::Status Generator::GenerateJS(const std::string& out_dir) {
  absl::StatusOr<std::string> absolute = AbsolutePath(out_dir);
  if (!absolute.ok()) return absolute.status();
  const std::string out = *std::move(absolute);
  const Writer stdout_writer = FdWriter(STDOUT_FILENO);

  for (const std::string& proto : index_.Protos) {
    absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = proto_parser_.Parse(proto);
    if (!parsed.ok()) return parsed.status();
    const google::protobuf::FileDescriptor& file = *(*parsed)->file();
    const std::string base = ProtoBaseName(proto);
    const std::string dir = quorutils::CleanPath(absl::StrCat(out, "/lib/", base));
    // Progress for the developer; a closed standard output must not stop the build.
    (void)stdout_writer(absl::StrCat("Generating ", file.package(), " ", base, "\n"));
    const std::vector<std::string> imports = ImportedProtoFiles(file, quorutils::DirName(proto));
    if (absl::Status status = GenTS(proto, dir, imports); !status.ok()) return status;
    if (absl::Status status = GenLibIndex(file, dir); !status.ok()) return status;
    if (absl::Status status = GenLibIndexTypes(file, dir); !status.ok()) return status;
  }
  const std::string lib = quorutils::CleanPath(out + "/lib");
  if (absl::Status status = WriteLibPackage(lib); !status.ok()) return status;
  if (absl::Status status = GenDialApp(lib); !status.ok()) return status;
  return GenDialAppTypes(lib);
}

absl::Status Generator::GenTS(const std::string& proto, const std::string& dir,
                              const std::vector<std::string>& imports) {
  return RunProtoc(proto, dir, imports);
}

absl::Status Generator::GenLibIndex(const google::protobuf::FileDescriptor& file,
                                    const std::string& dir) {
  return quorutils::SaveToFile(RenderLibIndex(NewIndexInfo(file)), dir + "/index.js");
}

absl::Status Generator::GenLibIndexTypes(const google::protobuf::FileDescriptor& file,
                                         const std::string& dir) {
  return quorutils::SaveToFile(RenderLibIndexTypes(NewIndexInfo(file)), dir + "/index.d.ts");
}

absl::Status Generator::GenDialApp(const std::string& lib_dir) {
  // Rendered whole before anything is written: a failure leaves an earlier module as it was.
  absl::StatusOr<std::string> text =
      RenderDialApp(index_.Implementors, index_.Permissions, lib_dir, rel_path_);
  if (!text.ok()) return text.status();
  return quorutils::SaveToFile(*text, quorutils::CleanPath(lib_dir + "/zdialapp.js"));
}

absl::Status Generator::GenDialAppTypes(const std::string& lib_dir) {
  return quorutils::SaveToFile(RenderDialAppTypes(),
                               quorutils::CleanPath(lib_dir + "/zdialapp.d.ts"));
}

absl::Status WriteLibPackage(const std::string& lib_dir) {
  constexpr std::string_view kLibPackage = R"({
  "description": "Written by orbelgen. ES modules (index.js, zdialapp.js) beside CommonJS modules (*_pb.js, *_pb_service.js); no type field on purpose, so that a bundler tells each file's kind by its syntax, whatever the app's package.json says.",
  "private": true
}
)";
  return quorutils::SaveToFile(kLibPackage, quorutils::CleanPath(lib_dir + "/package.json"));
}

}  // namespace orbelgen

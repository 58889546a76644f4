#include "orbelgen/ts_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "quorutils/file.h"
#include "quorutils/other.h"

namespace orbelgen {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kProtoSuffix = ".proto";
constexpr std::string_view kWellKnownPrefix = "google/protobuf/";

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view TrimProtoSuffix(std::string_view name) {
  if (name.ends_with(kProtoSuffix)) name.remove_suffix(kProtoSuffix.size());
  return name;
}

// A text held in memory, handed to the parser as a stream it owns.
class OwnedTextStream : public pb::io::ZeroCopyInputStream {
 public:
  explicit OwnedTextStream(std::string text)
      : text_(std::move(text)), stream_(text_.data(), static_cast<int>(text_.size())) {}
  bool Next(const void** data, int* size) override { return stream_.Next(data, size); }
  void BackUp(int count) override { stream_.BackUp(count); }
  bool Skip(int count) override { return stream_.Skip(count); }
  int64_t ByteCount() const override { return stream_.ByteCount(); }

 private:
  std::string text_;
  pb::io::ArrayInputStream stream_;
};

// Opens a file the way protoc finds it: an import's name first under the folder of the
// proto being parsed (protoc gets that folder with -I), then as given, relative to the
// working directory. The well-known "google/protobuf/" files that are not on disk are
// served from the descriptors compiled into the protobuf library.
class ProtoSourceTree : public pb::compiler::SourceTree {
 public:
  void set_import_root(std::string root) { import_root_ = std::move(root); }

  pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    std::vector<std::string> tried;
    if (!filename.empty() && filename[0] != '/' && !import_root_.empty()) {
      tried.push_back(import_root_ + "/" + filename);
      if (pb::io::ZeroCopyInputStream* stream = OpenFile(tried.back())) return stream;
    }
    tried.push_back(filename);
    if (pb::io::ZeroCopyInputStream* stream = OpenFile(filename)) return stream;
    if (std::string_view(filename).starts_with(kWellKnownPrefix)) {
      const pb::FileDescriptor* built_in =
          pb::DescriptorPool::generated_pool()->FindFileByName(filename);
      if (built_in != nullptr) return new OwnedTextStream(built_in->DebugString());
    }
    // Where it was looked for, so that a developer sees which folder the import is
    // relative to.
    if (tried.size() > 1) {
      absl::StrAppend(&last_error_, " (looked for ", absl::StrJoin(tried, " and "), ")");
    }
    return nullptr;
  }

  std::string GetLastErrorMessage() override { return last_error_; }

 private:
  pb::io::ZeroCopyInputStream* OpenFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      last_error_ = std::strerror(errno);
      return nullptr;
    }
    auto* stream = new pb::io::FileInputStream(fd);
    stream->SetCloseOnDelete(true);
    return stream;
  }

  std::string import_root_;
  std::string last_error_ = "File not found.";
};

// Keeps the first error only: the parser goes on after an error, but what the developer
// needs is where the first one is. A file that cannot be opened is reported first without
// a line; when it is an import, the importer's error follows with the file and line of the
// import statement, and the two are told as one.
class FirstErrorCollector : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column,
                const std::string& message) override {
    if (!first_error_.empty()) return;
    if (line < 0 && unopened_.empty()) {
      unopened_ = absl::StrCat(filename, ": ", message);
      return;
    }
    if (line < 0) {
      first_error_ = absl::StrCat(filename, ": ", message);
    } else {
      first_error_ = absl::StrCat(filename, ":", line + 1, ":", column + 1, ": ", message);
    }
    if (!unopened_.empty()) absl::StrAppend(&first_error_, " ", unopened_);
  }

  std::string first_error() const { return first_error_.empty() ? unopened_ : first_error_; }

 private:
  std::string unopened_;  // a file that could not be opened, until its importer is named
  std::string first_error_;
};

void CollectImports(const pb::FileDescriptor& file, const std::string& root,
                    std::set<std::string>& seen, std::vector<std::string>& out) {
  for (int i = 0; i < file.dependency_count(); ++i) {
    const pb::FileDescriptor& dependency = *file.dependency(i);
    const std::string& name = dependency.name();
    if (name.empty() || name[0] == '/' || !seen.insert(name).second) continue;
    // Only files under the import root become modules beside the importer; the built-in
    // well-known files come with the protobuf runtime.
    if (!quorutils::IsFileExist(root + "/" + name)) continue;
    CollectImports(dependency, root, seen, out);
    out.push_back(name);
  }
}

absl::StatusOr<std::string> OwnDirectory() {
  std::string buffer(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
    return absl::ErrnoToStatus(errno, "readlink /proc/self/exe");
  }
  buffer.resize(static_cast<size_t>(length));
  return quorutils::DirName(buffer);
}

}  // namespace

std::vector<std::string> ImportedProtoFiles(const pb::FileDescriptor& file,
                                            const std::string& import_root) {
  std::set<std::string> seen;
  std::vector<std::string> imports;
  CollectImports(file, import_root, seen, imports);
  return imports;
}

absl::StatusOr<std::optional<std::string>> FindJsPlugin() {
  // protoc looks for a plug-in on PATH itself.
  if (quorutils::FindExecutable(std::string(kJsPluginName)).ok()) return std::nullopt;
  absl::StatusOr<std::string> own_dir = OwnDirectory();
  if (own_dir.ok()) {
    std::string beside = absl::StrCat(*own_dir, "/", std::string(kJsPluginName));
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return absl::FailedPreconditionError(absl::StrCat(
      "Can't find protoc-gen-js, the JavaScript generator protoc needs: it is neither on PATH "
      "nor beside orbelgen",
      own_dir.ok() ? absl::StrCat(" in ", *own_dir) : "",
      ". Install both with \"cmake --install BUILD_DIR\" (they go to the same bin folder), "
      "or put the folder holding protoc-gen-js on PATH"));
}

std::string ProtoBaseName(std::string_view path) {
  // Bytes that are not UTF-8 stay as they are on disk.
  std::string lower = quorutils::LowerUnicode(LastElement(path));
  return std::string(TrimProtoSuffix(lower));
}

std::string ProtoFileStem(std::string_view path) {
  return std::string(TrimProtoSuffix(LastElement(path)));
}

ProtoParser::ProtoParser() : source_tree_(std::make_unique<ProtoSourceTree>()) {}
ProtoParser::~ProtoParser() = default;

absl::StatusOr<std::unique_ptr<ParsedProto>> ProtoParser::Parse(const std::string& path) {
  auto parsed = std::make_unique<ParsedProto>();
  auto errors = std::make_unique<FirstErrorCollector>();
  const FirstErrorCollector& first = *errors;
  parsed->errors_ = std::move(errors);
  auto* tree = static_cast<ProtoSourceTree*>(source_tree_.get());
  tree->set_import_root(quorutils::DirName(path));
  parsed->importer_ = std::make_unique<pb::compiler::Importer>(tree, parsed->errors_.get());
  parsed->file_ = parsed->importer_->Import(path);
  if (parsed->file_ == nullptr || !first.first_error().empty()) {
    if (first.first_error().empty()) return absl::InvalidArgumentError(path + ": cannot parse");
    return absl::InvalidArgumentError(first.first_error());
  }
  return parsed;
}

absl::Status RunProtoc(const std::string& proto, const std::string& dir,
                       const std::vector<std::string>& imports) {
  absl::StatusOr<std::string> plugin = quorutils::RunCommand("npx", {"which", "protoc-gen-ts"});
  if (!plugin.ok()) return absl::FailedPreconditionError(std::string(kCantFindPlugin));
  // Looked up before anything is written, so a missing plug-in leaves no empty folder.
  absl::StatusOr<std::optional<std::string>> js_plugin = FindJsPlugin();
  if (!js_plugin.ok()) return js_plugin.status();

  // A directory that cannot be made shows up as protoc's own failure to write into it.
  (void)quorutils::EnsureBaseDir(dir + "/dummy");

  std::vector<std::string> args = {
      absl::StrCat("--plugin=protoc-gen-ts=", *plugin),
      absl::StrCat("--ts_out=service=grpc-web:", dir),
      absl::StrCat("--js_out=import_style=commonjs,binary:", dir),
      absl::StrCat("-I=", quorutils::DirName(proto)),
      proto,
  };
  if (js_plugin->has_value()) {
    args.insert(args.begin() + 1,
                absl::StrCat("--plugin=", std::string(kJsPluginName), "=", **js_plugin));
  }
  // The modules protoc writes for `proto` require those of its imports by the import's
  // name, relative to their own folder: the imported files are generated alongside.
  const std::string import_root = quorutils::DirName(proto);
  for (const std::string& name : imports) args.push_back(absl::StrCat(import_root, "/", name));
  // protoc's own messages are the developer's to read: its output is the generator's.
  return quorutils::RunProgram("protoc", args, quorutils::ProgramOutput::kInherited).status;
}

}  // namespace orbelgen

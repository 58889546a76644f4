#include "orbelgen/ts_gen.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "orbelgen/generator.h"
#include "orbelgen/unicode.h"
#include "quorutils/file.h"
#include "quorutils/other.h"

extern char** environ;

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

// Opens a file by its name exactly as given, so that a proto file's imports are found
// relative to the working directory. The well-known "google/protobuf/" files that are
// not on disk are served from the descriptors compiled into the protobuf library.
class OpenAsGivenSourceTree : public pb::compiler::SourceTree {
 public:
  pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      auto* stream = new pb::io::FileInputStream(fd);
      stream->SetCloseOnDelete(true);
      return stream;
    }
    last_error_ = std::strerror(errno);
    if (std::string_view(filename).starts_with(kWellKnownPrefix)) {
      const pb::FileDescriptor* built_in =
          pb::DescriptorPool::generated_pool()->FindFileByName(filename);
      if (built_in != nullptr) return new OwnedTextStream(built_in->DebugString());
    }
    return nullptr;
  }

  std::string GetLastErrorMessage() override { return last_error_; }

 private:
  std::string last_error_ = "File not found.";
};

// Keeps the first error only: the parser goes on after an error, but what the developer
// needs is where the first one is.
class FirstErrorCollector : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column,
                const std::string& message) override {
    if (!first_error_.empty()) return;
    if (line < 0) {
      first_error_ = absl::StrCat(filename, ": ", message);
    } else {
      first_error_ = absl::StrCat(filename, ":", line + 1, ":", column + 1, ": ", message);
    }
  }

  const std::string& first_error() const { return first_error_; }

 private:
  std::string first_error_;
};

// Runs `argv` (argv[0] found through PATH) with standard input from the null device and
// the generator's own standard output and error, and waits for it.
absl::Status RunInheritingOutput(const std::vector<std::string>& argv) {
  std::vector<char*> c_argv;
  for (const std::string& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return absl::ErrnoToStatus(error, absl::StrCat("exec: ", quorutils::Quote(argv[0])));
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return absl::ErrnoToStatus(errno, "wait");
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return absl::OkStatus();
    return absl::UnknownError(absl::StrCat("exit status ", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return absl::UnknownError(absl::StrCat("signal: ", strsignal(WTERMSIG(status))));
  }
  return absl::UnknownError(absl::StrCat("wait status ", status));
}

}  // namespace

std::string ProtoBaseName(std::string_view path) {
  std::string_view name = LastElement(path);
  std::string lower;
  lower.reserve(name.size());
  while (!name.empty()) {
    DecodedRune decoded = DecodeRune(name);
    if (decoded.rune < 0) {
      lower.append(name.substr(0, 1));  // not UTF-8: kept as it is on disk
    } else {
      AppendRune(lower, LowerRune(decoded.rune));
    }
    name.remove_prefix(decoded.length);
  }
  return std::string(TrimProtoSuffix(lower));
}

std::string ProtoFileStem(std::string_view path) {
  return std::string(TrimProtoSuffix(LastElement(path)));
}

ProtoParser::ProtoParser() : source_tree_(std::make_unique<OpenAsGivenSourceTree>()) {}
ProtoParser::~ProtoParser() = default;

absl::StatusOr<std::unique_ptr<ParsedProto>> ProtoParser::Parse(const std::string& path) {
  auto parsed = std::make_unique<ParsedProto>();
  auto errors = std::make_unique<FirstErrorCollector>();
  const FirstErrorCollector& first = *errors;
  parsed->errors_ = std::move(errors);
  parsed->importer_ =
      std::make_unique<pb::compiler::Importer>(source_tree_.get(), parsed->errors_.get());
  parsed->file_ = parsed->importer_->Import(path);
  if (parsed->file_ == nullptr || !first.first_error().empty()) {
    if (first.first_error().empty()) return absl::InvalidArgumentError(path + ": cannot parse");
    return absl::InvalidArgumentError(first.first_error());
  }
  return parsed;
}

absl::Status Generator::GenTS(const std::string& proto, const std::string& dir) {
  absl::StatusOr<std::string> plugin = quorutils::RunCommand("npx", {"which", "protoc-gen-ts"});
  if (!plugin.ok()) return absl::FailedPreconditionError(std::string(kCantFindPlugin));

  // A directory that cannot be made shows up as protoc's own failure to write into it.
  (void)quorutils::EnsureBaseDir(dir + "/dummy");

  return RunInheritingOutput({
      "protoc",
      absl::StrCat("--plugin=protoc-gen-ts=", *plugin),
      absl::StrCat("--ts_out=service=grpc-web:", dir),
      absl::StrCat("--js_out=import_style=commonjs,binary:", dir),
      absl::StrCat("-I=", quorutils::DirName(proto)),
      proto,
  });
}

absl::Status Generator::GenerateJS(const std::string& out_dir) {
  absl::StatusOr<std::string> absolute = AbsolutePath(out_dir);
  if (!absolute.ok()) return absolute.status();
  const std::string out = *std::move(absolute);
  const Writer stdout_writer = FdWriter(STDOUT_FILENO);

  for (const std::string& proto : index_.Protos) {
    absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = proto_parser_.Parse(proto);
    if (!parsed.ok()) return parsed.status();
    const std::string base = ProtoBaseName(proto);
    const std::string dir = quorutils::CleanPath(absl::StrCat(out, "/lib/", base));
    // Progress for the developer; a closed standard output must not stop the build.
    (void)stdout_writer(absl::StrCat("Generating ", (*parsed)->file()->package(), " ", base, "\n"));
    if (absl::Status status = GenTS(proto, dir); !status.ok()) return status;
    if (absl::Status status = GenLibIndex(*(*parsed)->file(), dir); !status.ok()) return status;
  }
  return GenDialApp(quorutils::CleanPath(out + "/lib"));
}

}  // namespace orbelgen

// Local files: files read as streams, streams saved to files, the directories a file needs
// and lexical path helpers; and FetchFile, which takes a source either from there or from
// the HTTP client (http_client.cc).
#include "quorutils/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/strings/match.h"
#include "quorutils/other.h"

namespace quorutils {
namespace {

absl::Status PathError(std::string_view operation, std::string_view path, int error) {
  return absl::UnknownError(std::string(operation) + " " + std::string(path) + ": " +
                            ErrnoText(error));
}

class FileReader : public Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { close(fd_); }

  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return PathError("read", path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<Reader>> OpenFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return std::make_unique<FileReader>(fd, path);
}

namespace {

class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string content) : content_(std::move(content)) {}

  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    size_t n = std::min(size, content_.size() - offset_);
    std::memcpy(buffer, content_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  std::optional<int64_t> Length() const override { return static_cast<int64_t>(content_.size()); }

 private:
  std::string content_;
  size_t offset_ = 0;
};

// Opens `path` for writing from the start: created with mode 0666 less the umask, or
// truncated, keeping its mode.
absl::StatusOr<int> CreateFile(const std::string& path) {
  if (absl::Status s = EnsureBaseDir(path); !s.ok()) return s;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", path, errno);
  return fd;
}

// Creates `dir` and its missing parents with mode 0755 less the umask. `dir` is clean.
absl::Status MakeDirectories(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (absl::Status s = MakeDirectories(dir.substr(0, slash)); !s.ok()) return s;
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    int error = errno;
    // Somebody else may have made it in the meantime.
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
    return PathError("mkdir", dir, error);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status FetchFile(const std::string& source, const Consumer& consumer,
                       const URLLimits& limits) {
  absl::StatusOr<std::unique_ptr<Reader>> stream =
      absl::StartsWith(source, "http") ? OpenURL(source, limits) : OpenFile(source);
  if (!stream.ok()) return stream.status();
  absl::Status result = consumer(**stream);
  stream->reset();  // closed before the consumer's result goes back
  return result;
}

absl::Status SaveToFile(Reader& source, const std::string& path) {
  absl::StatusOr<int> fd = CreateFile(path);
  if (!fd.ok()) return fd.status();
  absl::Status result = SaveToFile(source, *fd, path);
  close(*fd);
  return result;
}

absl::Status SaveToFile(Reader& source, int fd, std::string_view path) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    absl::StatusOr<size_t> n = source.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return absl::OkStatus();
    if (int error = WriteAll(fd, std::string_view(buffer.data(), *n)); error != 0) {
      return PathError("write", path, error);
    }
  }
}

absl::Status SaveToFile(std::string_view content, const std::string& path) {
  absl::StatusOr<int> fd = CreateFile(path);
  if (!fd.ok()) return fd.status();
  absl::Status result;
  if (int error = WriteAll(*fd, content); error != 0) result = PathError("write", path, error);
  close(*fd);
  return result;
}

TemporaryFile::~TemporaryFile() {
  fd_.reset();
  if (!path_.empty()) unlink(path_.c_str());
}

absl::Status TemporaryFile::Create(const std::string& dir, std::string_view name_pattern) {
  std::string name = dir + "/" + std::string(name_pattern);
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", name, errno);
  fd_.reset(fd);
  path_ = std::move(name);
  return absl::OkStatus();
}

absl::Status TemporaryFile::Sync() {
  if (fsync(fd_.get()) != 0) return PathError("sync", path_, errno);
  return absl::OkStatus();
}

absl::Status TemporaryFile::RenameTo(const std::string& target) {
  if (rename(path_.c_str(), target.c_str()) != 0) {
    return absl::UnknownError("rename " + path_ + " " + target + ": " + ErrnoText(errno));
  }
  path_.clear();
  return absl::OkStatus();
}

void SyncDirectory(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());
}

absl::Status ReplaceFile(const std::string& path, std::string_view content, int mode) {
  const std::string dir = DirName(path);
  TemporaryFile temporary;
  if (absl::Status created = temporary.Create(dir, ".replace-XXXXXX"); !created.ok()) {
    return created;
  }
  if (int error = WriteAll(temporary.fd(), content); error != 0) {
    return PathError("write", temporary.path(), error);
  }
  if (fchmod(temporary.fd(), static_cast<mode_t>(mode)) != 0) {
    return PathError("chmod", temporary.path(), errno);
  }
  if (absl::Status synced = temporary.Sync(); !synced.ok()) return synced;
  if (absl::Status renamed = temporary.RenameTo(path); !renamed.ok()) return renamed;
  SyncDirectory(dir);
  return absl::OkStatus();
}

absl::Status EnsureBaseDir(const std::string& path) {
  std::string dir = DirName(path);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
  return MakeDirectories(dir);
}

bool IsFileExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(start, slash - start);
    start = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string joined;
  for (std::string_view element : elements) {
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::unique_ptr<Reader> StringReader(std::string content) {
  return std::make_unique<MemoryReader>(std::move(content));
}

}  // namespace quorutils

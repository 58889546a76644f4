#include "portal_v1/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

// The name of a download in progress: never 32 hexadecimal digits, so it can never be
// mistaken for a cached executable.
constexpr char kTemporaryNamePrefix[] = ".download-";
constexpr char kTemporaryNamePattern[] = ".download-XXXXXX";

absl::Status PathError(absl::string_view op, absl::string_view path, int error) {
  return absl::UnknownError(absl::StrCat(op, " ", path, ": ", std::strerror(error)));
}

// Passes a stream through while feeding every byte read into an MD5 digest.
class DigestingReader : public quorutils::Reader {
 public:
  explicit DigestingReader(quorutils::Reader& source) : source_(source) {}
  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    absl::StatusOr<size_t> n = source_.Read(buffer, size);
    if (n.ok() && *n > 0) digest_.Update(buffer, *n);
    return n;
  }
  std::string HexDigest() { return digest_.HexDigest(); }

 private:
  quorutils::Reader& source_;
  quorutils::MD5Digest digest_;
};

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
 public:
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  absl::Status Create(const std::string& dir) {
    std::string name = absl::StrCat(dir, "/", kTemporaryNamePattern);
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return PathError("open", name, errno);
    path_ = name;
    return absl::OkStatus();
  }
  const std::string& path() const { return path_; }
  absl::Status Sync() {
    if (fsync(fd_) != 0) return PathError("sync", path_, errno);
    return absl::OkStatus();
  }
  absl::Status RenameTo(const std::string& target) {
    if (rename(path_.c_str(), target.c_str()) != 0) {
      return absl::UnknownError(
          absl::StrCat("rename ", path_, " ", target, ": ", std::strerror(errno)));
    }
    path_.clear();
    return absl::OkStatus();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Makes a rename in `dir` durable.
void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::string urlJoin(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url.push_back('/');
  url.append(path);
  return url;
}

absl::Status verifyAndStore(quorutils::Reader& body, const std::string& hash,
                            const std::string& cache_path) {
  if (absl::Status made = quorutils::EnsureBaseDir(cache_path); !made.ok()) return made;
  const std::string dir = quorutils::DirName(cache_path);
  TemporaryFile temporary;
  if (absl::Status created = temporary.Create(dir); !created.ok()) return created;

  DigestingReader digesting(body);
  absl::Status copied = quorutils::SaveToFile(digesting, temporary.path());
  // A limit that cut the transfer off says so; its partial digest would only mislead.
  if (quorutils::ExceededLimit(copied)) return copied;
  // Otherwise the digest decides first: a transfer cut short fails here, as its digest
  // differs.
  std::string digest = digesting.HexDigest();
  if (digest != hash) {
    return absl::UnknownError(
        absl::StrCat("Download executable file hash ", quorutils::Quote(digest),
                     " doesn't match the required hash ", quorutils::Quote(hash)));
  }
  if (!copied.ok()) return copied;
  // On disk before it has its final name, so that a crash never leaves a partial file
  // under a hash.
  if (absl::Status synced = temporary.Sync(); !synced.ok()) return synced;
  if (absl::Status renamed = temporary.RenameTo(cache_path); !renamed.ok()) return renamed;
  SyncDirectory(dir);
  return absl::OkStatus();
}

void removeLeftoverDownloads(const std::string& cache_dir) {
  DIR* dir = opendir(cache_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(kTemporaryNamePrefix)) {
      // Relative to the directory, and never following a link: only the name goes.
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

absl::Status downloadExecutable(const std::string& url, const std::string& hash,
                                const std::string& cache_path, const quorutils::URLLimits& limits) {
  absl::Status fetched = quorutils::FetchFile(
      url, [&](quorutils::Reader& body) { return verifyAndStore(body, hash, cache_path); }, limits);
  if (!fetched.ok()) return fetched;
  if (chmod(cache_path.c_str(), 0755) != 0) return PathError("chmod", cache_path, errno);
  return absl::OkStatus();
}

}  // namespace portal_v1

#include "portal_v1/denylist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "portal_v1/proxy_linux.h"
#include "quorutils/file.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

absl::Status FileError(const std::string& step, const std::string& path) {
  return absl::UnknownError(absl::StrCat(step, " ", path, ": ", quorutils::ErrnoText(errno)));
}

}  // namespace

absl::StatusOr<std::unique_ptr<DenyList>> DenyList::Load(std::string path) {
  auto list = std::make_unique<DenyList>();
  list->path_ = std::move(path);
  if (list->path_.empty()) return list;
  std::ifstream file(list->path_);
  if (!file) {
    if (errno == ENOENT) return list;
    return FileError("open", list->path_);
  }
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    std::string digest(absl::StripAsciiWhitespace(line));
    if (digest.empty() || digest.starts_with('#')) continue;
    if (!IsValidHash(digest)) {
      return absl::InvalidArgumentError(absl::StrCat(
          list->path_, ":", number, ": ", quorutils::Quote(digest),
          " is not an MD5 digest (32 hexadecimal digits); the deny list is not used until it "
          "is mended"));
    }
    list->digests_.insert(absl::AsciiStrToLower(digest));
  }
  return list;
}

bool DenyList::Denied(std::string_view hash) const {
  std::lock_guard lock(mu_);
  return !digests_.empty() && digests_.contains(absl::AsciiStrToLower(std::string(hash)));
}

absl::Status DenyList::Check(std::string_view hash) const {
  if (!Denied(hash)) return absl::OkStatus();
  return absl::PermissionDeniedError(absl::StrCat(
      "orbel ", quorutils::Quote(hash), " is denied on this machine by its administrator"));
}

absl::StatusOr<bool> DenyList::Deny(std::string_view hash) {
  std::lock_guard lock(mu_);
  std::set<std::string> changed = digests_;
  if (!changed.insert(absl::AsciiStrToLower(std::string(hash))).second) return false;
  if (absl::Status saved = SaveLocked(changed); !saved.ok()) return saved;
  digests_ = std::move(changed);
  return true;
}

absl::StatusOr<bool> DenyList::Allow(std::string_view hash) {
  std::lock_guard lock(mu_);
  std::set<std::string> changed = digests_;
  if (changed.erase(absl::AsciiStrToLower(std::string(hash))) == 0) return false;
  if (absl::Status saved = SaveLocked(changed); !saved.ok()) return saved;
  digests_ = std::move(changed);
  return true;
}

std::vector<std::string> DenyList::Digests() const {
  std::lock_guard lock(mu_);
  return {digests_.begin(), digests_.end()};
}

// Written beside the list and renamed over it: a crash leaves the old list or the new one,
// never half of one.
absl::Status DenyList::SaveLocked(const std::set<std::string>& digests) const {
  if (path_.empty()) return absl::OkStatus();
  if (absl::Status dir = quorutils::EnsureBaseDir(path_); !dir.ok()) return dir;
  std::string text =
      "# MD5 digests of orbels this machine never downloads or starts (orbelctl deny/allow)\n";
  for (const std::string& digest : digests) text += digest + "\n";
  const std::string temporary = path_ + ".new";
  auto failed = [&temporary](const std::string& step) {
    absl::Status status = FileError(step, temporary);
    unlink(temporary.c_str());
    return status;
  };
  quorutils::UniqueFd fd(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return FileError("create", temporary);
  if (int error = quorutils::WriteAll(fd.get(), text); error != 0) {
    errno = error;
    return failed("write");
  }
  // Readable by everyone whatever the umask: users may see what is refused, and why.
  if (fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0) return failed("sync");
  if (rename(temporary.c_str(), path_.c_str()) != 0) return failed("rename");
  quorutils::UniqueFd dir(
      open(quorutils::DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
  return absl::OkStatus();
}

}  // namespace portal_v1

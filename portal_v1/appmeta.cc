#include "portal_v1/appmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "grpcwire/orbel_keys.h"
#include "portal_v1/log.h"
#include "portal_v1/netstat_linux.h"
#include "quorutils/file.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

constexpr char kDebugDirName[] = "orbel.debug";
constexpr char kPeerUIDMemoPrefix[] = "portal_v1.peer_uid ";

absl::Status ErrnoError(const char* what, const std::string& path, int error) {
  return absl::UnknownError(absl::StrCat(what, " ", path, ": ", std::strerror(error)));
}

void AppendCounted(std::string& out, const std::string& text) {
  absl::StrAppend(&out, text.size(), ":", text);
}

// The directory `name` in `parent` (at `path`), a real directory of the daemon's own user
// that nobody else may write into, with `mode` and `group`. It lies in a shared temporary
// directory, where anybody may have made it first, or put a link, a file or a directory
// others can write there: whatever stands under the name and is not such a directory is
// moved aside (to NAME.refused-RANDOM, left as it is, with one line naming its owner) and
// a fresh one made, so that no user can make the debug output fail for the others, nor
// plant a link, a hard link or a special file under the name the daemon (root) then opens.
absl::StatusOr<quorutils::UniqueFd> OpenPrivateDirectory(int parent, const std::string& path,
                                                         const std::string& name, mode_t mode,
                                                         gid_t group) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    quorutils::UniqueFd fd(
        openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) != 0) return ErrnoError("stat", path, errno);
    if (fd && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      if ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0) {
        return ErrnoError("chmod", path, errno);
      }
      if (st.st_gid != group && fchown(fd.get(), geteuid(), group) != 0) {
        return ErrnoError("chown", path, errno);
      }
      return fd;
    }
    if (!fd && errno == ENOENT) {
      if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
        return ErrnoError("mkdir", path, errno);
      }
      continue;
    }
    struct stat found {};
    fstatat(parent, name.c_str(), &found, AT_SYMLINK_NOFOLLOW);
    std::string aside = absl::StrCat(name, ".refused-", quorutils::RandomHex(6));
    if (renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) != 0) {
      return ErrnoError("rename", path, errno);
    }
    WriteLine(
        STDERR_FILENO,
        absl::StrFormat("OrbelProxy: moved %s of user %d aside to %s: the debug output "
                        "directory must belong to user %d and be writable by nobody else",
                        quorutils::Quote(path), found.st_uid, quorutils::Quote(aside), geteuid()));
  }
  return absl::UnknownError(absl::StrFormat(
      "debug output directory %s must belong to user %d and be writable by nobody else",
      quorutils::Quote(path), geteuid()));
}

}  // namespace

const std::string* FirstValue(const grpcwire::Metadata& metadata, const std::string& key) {
  // lower_bound, not find: of equal keys, only the first is sure to be found.
  auto it = metadata.lower_bound(key);
  if (it == metadata.end() || it->first != key) return nullptr;
  return &it->second;
}

std::string RenderMetadata(const grpcwire::Metadata& metadata) {
  std::string out = "map[";
  bool first_key = true;
  for (auto it = metadata.begin(); it != metadata.end();) {
    if (!first_key) out += ' ';
    first_key = false;
    absl::StrAppend(&out, it->first, ":[");
    auto range_end = metadata.upper_bound(it->first);
    for (auto value = it; value != range_end; ++value) {
      if (value != it) out += ' ';
      out += value->second;
    }
    out += ']';
    it = range_end;
  }
  out += ']';
  return out;
}

std::string AppMeta::UUID() const {
  // Every text is preceded by its length, so no two different records give one text.
  std::string id;
  AppendCounted(id, AppName);
  AppendCounted(id, AppHash);
  absl::StrAppend(&id, UID, ";", Permissions.size(), ";");
  for (const Permission& permission : Permissions) {
    AppendCounted(id, permission.Type);
    AppendCounted(id, permission.Value);
  }
  absl::StrAppend(&id, root ? "1" : "0");
  AppendCounted(id, debugOut);
  AppendCounted(id, Origin);
  return id;
}

uint32_t AppMeta::GetEUID() const { return root ? 0 : UID; }

absl::StatusOr<std::optional<quorutils::UniqueFd>> AppMeta::GetOutput() const {
  if (debugOut.empty()) return std::nullopt;
  if (AppName.find('/') != std::string::npos || AppName.find('\0') != std::string::npos) {
    return absl::UnknownError(
        absl::StrCat("app name ", quorutils::Quote(AppName), " can't name a debug output file"));
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  // One directory per calling user (and per user the orbel runs as, when that differs):
  // one user's request never truncates, re-owns or receives a file that an orbel of
  // another user may still write into.
  std::string user_dir =
      UID == GetEUID() ? absl::StrCat(UID) : absl::StrCat(UID, "-as-", GetEUID());
  std::string path = quorutils::CleanPath(
      absl::StrCat(base, "/", kDebugDirName, "/", user_dir, "/", AppName, ".log"));
  WriteLine(
      absl::StrFormat("Dump %s output to %s", quorutils::Quote(AppName), quorutils::Quote(path)));

  std::string dir = quorutils::DirName(path);
  std::string top = quorutils::DirName(dir);
  std::string name = path.substr(path.rfind('/') + 1);
  quorutils::UniqueFd base_fd(
      open(quorutils::DirName(top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return ErrnoError("open", quorutils::DirName(top), errno);
  // Nobody but the daemon lists the users' directories; each user lists only their own
  // (its group is the user's id, as an orbel's is).
  absl::StatusOr<quorutils::UniqueFd> top_fd =
      OpenPrivateDirectory(base_fd.get(), top, kDebugDirName, 0711, getegid());
  if (!top_fd.ok()) return top_fd.status();
  absl::StatusOr<quorutils::UniqueFd> dir_fd =
      OpenPrivateDirectory(top_fd->get(), dir, user_dir, 0750, UID);
  if (!dir_fd.ok()) return dir_fd.status();
  quorutils::UniqueFd file(openat(dir_fd->get(), name.c_str(),
                                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                  0666));
  if (!file) return ErrnoError("open", path, errno);
  struct stat file_stat;
  if (fstat(file.get(), &file_stat) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(file_stat.st_mode)) {
    return absl::UnknownError(
        absl::StrCat("debug output ", quorutils::Quote(path), " is not a regular file"));
  }
  int flags = fcntl(file.get(), F_GETFL);
  if (flags >= 0) fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (fchmod(file.get(), 0600) != 0) return ErrnoError("chmod", path, errno);
  uid_t owner = GetEUID();
  if (fchown(file.get(), owner, owner) != 0) return ErrnoError("chown", path, errno);
  return std::optional<quorutils::UniqueFd>(std::move(file));
}

absl::StatusOr<uint32_t> CallerUID(const std::string& listener_address,
                                   const grpcwire::Metadata& metadata,
                                   grpcwire::ConnectionMemo* memo) {
  const std::string* remote = FirstValue(metadata, grpcwire::kRemoteAddrKey);
  if (!remote) {
    return absl::UnknownError(absl::StrCat("invalid orbel.proxy version. can't find ",
                                           grpcwire::kRemoteAddrKey,
                                           ". MD:", RenderMetadata(metadata)));
  }
  return PeerUID(listener_address, *remote, memo);
}

absl::StatusOr<uint32_t> PeerUID(const std::string& listener_address, const std::string& peer,
                                 grpcwire::ConnectionMemo* memo) {
  const std::string* remote = &peer;
  // The owner of a socket never changes while it is open, so the connection may keep
  // the answer; the key holds the address too, as the memo must never outlive it.
  uint32_t uid = 0;
  std::string memo_key = absl::StrCat(kPeerUIDMemoPrefix, listener_address, " ", *remote);
  std::optional<std::string> remembered;
  if (memo != nullptr) remembered = memo->Get(memo_key);
  if (remembered && absl::SimpleAtoi(*remembered, &uid)) return uid;
  absl::StatusOr<uint32_t> found = findPeerUID(listener_address, *remote);
  if (!found.ok()) return found.status();
  if (memo != nullptr) memo->Set(memo_key, absl::StrCat(*found));
  return *found;
}

absl::StatusOr<AppMeta> parseMetadata(const std::string& listener_address,
                                      const grpcwire::Metadata& metadata,
                                      grpcwire::ConnectionMemo* memo) {
  const std::string* hash = FirstValue(metadata, grpcwire::kAppHashKey);
  if (!hash) return absl::UnknownError("please specify the x-orbel-app-hash");
  const std::string* name = FirstValue(metadata, grpcwire::kAppNameKey);
  if (!name) return absl::UnknownError("please specify the x-orbel-app-name");
  absl::StatusOr<uint32_t> uid = CallerUID(listener_address, metadata, memo);
  if (!uid.ok()) return uid.status();

  std::vector<Permission> permissions;
  if (const std::string* value = FirstValue(metadata, grpcwire::kAppPermissionsKey)) {
    if (absl::Status decoded = quorutils::DecodeJSONArray(*value, permissions); !decoded.ok()) {
      return absl::UnknownError(absl::StrCat("can't decode ", grpcwire::kAppPermissionsKey, " ",
                                             quorutils::Quote(*value), ": ", decoded.message()));
    }
  }

  AppMeta meta;
  meta.AppName = *name;
  meta.AppHash = *hash;
  meta.UID = *uid;
  meta.Permissions = std::move(permissions);
  if (const std::string* origin = FirstValue(metadata, "origin")) meta.Origin = *origin;
  for (const Permission& permission : meta.Permissions) {
    std::string type = quorutils::LowerUnicode(permission.Type);
    if (type == "root") {
      meta.root = true;
    } else if (type == "debug") {
      meta.debugOut = permission.Value;
    } else {
      // The system's own text, in the language its users read: kept exactly, as log
      // watchers look for it.
      WriteLine(absl::StrFormat("警告: permission:%s=%s 暂未实现。", quorutils::Quote(type),
                                quorutils::Quote(permission.Value)));
    }
  }
  return meta;
}

}  // namespace portal_v1

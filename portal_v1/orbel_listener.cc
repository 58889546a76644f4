#include "portal_v1/orbel_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "portal_v1/netstat_linux.h"

namespace portal_v1 {
namespace {

// The whole of a small /proc file; empty when it cannot be read (the process has gone).
std::string ReadProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The children of every thread of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::string tasks = absl::StrCat("/proc/", pid, "/task");
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string list = ReadProcFile(absl::StrCat(tasks, "/", entry->d_name, "/children"));
    for (absl::string_view word : absl::StrSplit(list, ' ', absl::SkipWhitespace())) {
      pid_t child = 0;
      if (absl::SimpleAtoi(word, &child) && child > 0) children.push_back(child);
    }
  }
  closedir(dir);
  return children;
}

// The parent of `pid` from /proc/PID/stat (its name, in parentheses, may hold anything).
std::optional<pid_t> ParentOf(pid_t pid) {
  std::string stat = ReadProcFile(absl::StrCat("/proc/", pid, "/stat"));
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::vector<absl::string_view> fields =
      absl::StrSplit(absl::string_view(stat).substr(name_end + 1), ' ', absl::SkipEmpty());
  pid_t parent = 0;
  if (fields.size() < 2 || !absl::SimpleAtoi(fields[1], &parent)) return std::nullopt;
  return parent;
}

bool HoldsSocket(pid_t pid, const std::string& wanted) {
  std::string fds = absl::StrCat("/proc/", pid, "/fd");
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char target[64];
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

absl::StatusOr<bool> ProcessTreeHoldsSocket(pid_t pid, uint64_t inode) {
  const std::string wanted = absl::StrCat("socket:[", inode, "]");
  struct Member {
    pid_t pid;
    pid_t parent;  // 0 for the root, which the caller vouches for
  };
  std::deque<Member> pending{{pid, 0}};
  for (size_t seen = 0; !pending.empty() && seen < kMaxOrbelTreeProcesses; ++seen) {
    Member member = pending.front();
    pending.pop_front();
    bool holds = HoldsSocket(member.pid, wanted);
    if (member.parent != 0 && ParentOf(member.pid) != member.parent) continue;
    if (holds) return true;
    for (pid_t child : ChildrenOf(member.pid)) pending.push_back({child, member.pid});
  }
  return false;
}

absl::Status CheckOrbelListener(int port, pid_t pid, const std::function<bool()>& reaped) {
  absl::StatusOr<std::optional<ListeningSocket>> listener =
      FindListener(IPv4Loopback(), static_cast<uint16_t>(port));
  if (!listener.ok()) {
    return absl::UnavailableError(absl::StrFormat("can't tell who listens on port %d: %s", port,
                                                  listener.status().message()));
  }
  if (!*listener) {
    return absl::UnavailableError(absl::StrFormat("nothing listens on port %d any more", port));
  }
  absl::StatusOr<bool> held = ProcessTreeHoldsSocket(pid, (*listener)->inode);
  if (!held.ok()) return held.status();
  if (reaped()) {
    return absl::UnavailableError(
        absl::StrFormat("the process started on port %d (pid %d) has ended", port, pid));
  }
  if (!*held) {
    return absl::PermissionDeniedError(absl::StrFormat(
        "port %d is held by a listener of user %d (socket inode %d), not by the orbel started "
        "on it (pid %d)",
        port, (*listener)->uid, (*listener)->inode, pid));
  }
  return absl::OkStatus();
}

bool OrbelHoldsConnection(int port, int client_port, pid_t pid,
                          const std::function<bool()>& reaped) {
  if (port <= 0 || port > 65535 || client_port <= 0 || client_port > 65535) return false;
  absl::StatusOr<std::optional<uint64_t>> inode =
      FindConnectionInode(IPv4Loopback(), static_cast<uint16_t>(port), IPv4Loopback(),
                          static_cast<uint16_t>(client_port));
  if (!inode.ok() || !*inode) return false;
  absl::StatusOr<bool> held = ProcessTreeHoldsSocket(pid, **inode);
  return held.ok() && *held && !reaped();
}

}  // namespace portal_v1

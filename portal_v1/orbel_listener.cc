#include "portal_v1/orbel_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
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

// Marks in `held` each of the `wanted` socket links ("socket:[INODE]") open in `pid`.
void MarkHeldSockets(pid_t pid, const std::vector<std::string>& wanted, std::vector<bool>& held) {
  std::string fds = absl::StrCat("/proc/", pid, "/fd");
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return;
  char target[64];
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<size_t>(n));
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (link == wanted[i]) held[i] = true;
    }
  }
  closedir(dir);
}

// Which of the sockets `inodes` are open in the tree of `pid`: one walk of the tree for all.
std::vector<bool> TreeHoldsSockets(pid_t pid, const std::vector<uint64_t>& inodes) {
  std::vector<std::string> wanted;
  for (uint64_t inode : inodes) wanted.push_back(absl::StrCat("socket:[", inode, "]"));
  std::vector<bool> held(inodes.size(), false);
  struct Member {
    pid_t pid;
    pid_t parent;  // 0 for the root, which the caller vouches for
  };
  std::deque<Member> pending{{pid, 0}};
  for (size_t seen = 0; !pending.empty() && seen < kMaxOrbelTreeProcesses; ++seen) {
    Member member = pending.front();
    pending.pop_front();
    std::vector<bool> here(inodes.size(), false);
    MarkHeldSockets(member.pid, wanted, here);
    if (member.parent != 0 && ParentOf(member.pid) != member.parent) continue;
    for (size_t i = 0; i < held.size(); ++i) held[i] = held[i] || here[i];
    if (std::find(held.begin(), held.end(), false) == held.end()) break;
    for (pid_t child : ChildrenOf(member.pid)) pending.push_back({child, member.pid});
  }
  return held;
}

}  // namespace

OrbelSockets CheckOrbelSockets(int port, pid_t pid, const std::function<bool()>& reaped,
                               std::optional<int> client_port) {
  OrbelSockets result;
  absl::StatusOr<std::optional<ListeningSocket>> listener =
      FindListener(IPv4Loopback(), static_cast<uint16_t>(port));
  if (!listener.ok()) {
    result.listener = absl::UnavailableError(absl::StrFormat(
        "can't tell who listens on port %d: %s", port, listener.status().message()));
    return result;
  }
  if (!*listener) {
    result.listener =
        absl::UnavailableError(absl::StrFormat("nothing listens on port %d any more", port));
    return result;
  }
  std::vector<uint64_t> inodes{(*listener)->inode};
  if (client_port && *client_port > 0 && *client_port <= 65535 && port > 0 && port <= 65535) {
    absl::StatusOr<std::optional<uint64_t>> connection =
        FindConnectionInode(IPv4Loopback(), static_cast<uint16_t>(port), IPv4Loopback(),
                            static_cast<uint16_t>(*client_port));
    if (connection.ok() && *connection) inodes.push_back(**connection);
  }
  std::vector<bool> held = TreeHoldsSockets(pid, inodes);
  if (reaped()) {
    result.listener = absl::UnavailableError(
        absl::StrFormat("the process started on port %d (pid %d) has ended", port, pid));
    return result;
  }
  if (!held[0]) {
    result.listener = absl::PermissionDeniedError(absl::StrFormat(
        "port %d is held by a listener of user %d (socket inode %d), not by the orbel started "
        "on it (pid %d)",
        port, (*listener)->uid, (*listener)->inode, pid));
  }
  result.holds_connection = inodes.size() > 1 && held[1];
  return result;
}

absl::Status CheckOrbelListener(int port, pid_t pid, const std::function<bool()>& reaped) {
  return CheckOrbelSockets(port, pid, reaped, std::nullopt).listener;
}

bool OrbelHoldsConnection(int port, int client_port, pid_t pid,
                          const std::function<bool()>& reaped) {
  return CheckOrbelSockets(port, pid, reaped, client_port).holds_connection;
}

}  // namespace portal_v1

#include "portal_v1/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <future>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "portal_v1/forward.h"
#include "portal_v1/launch.h"
#include "portal_v1/log.h"
#include "portal_v1/proxy_linux.h"
#include "quorutils/file.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

std::string Ok(const std::string& text) { return absl::StrCat("ok\n", text); }
std::string Refuse(const std::string& text) { return absl::StrCat("error\n", text, "\n"); }

std::string Time(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A field of a listing: as it is when it is plain, else quoted, so that columns stay
// columns whatever a page named its app.
std::string Field(std::string_view text) {
  if (text.empty()) return "-";
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\') return quorutils::Quote(text);
  }
  return std::string(text);
}

std::string UserField(uint32_t uid) {
  std::optional<OrbelUser> user = LookUpUser(uid);
  return user ? absl::StrCat(uid, "(", Field(user->name), ")") : absl::StrCat(uid);
}

// Columns padded to their widest cell.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string List(const ControlContext& context, uint32_t uid) {
  std::vector<std::vector<std::string>> rows = {
      {"ID", "USER", "APP", "DIGEST", "ORIGIN", "PID", "STARTED", "CALLS", "LAST-CALL"}};
  for (const InstanceRegistry::Instance& instance : context.instances.List()) {
    // Nobody learns which apps another user runs; root sees everyone's.
    if (uid != 0 && instance.user != uid) continue;
    rows.push_back({absl::StrCat(instance.id), UserField(instance.user),
                    Field(instance.details.app_name), Field(instance.details.app_hash),
                    Field(instance.details.origin), absl::StrCat(instance.pid),
                    Time(instance.started), absl::StrCat(instance.calls),
                    instance.last_call ? Time(*instance.last_call) : "-"});
  }
  return Ok(Table(rows));
}

std::function<void(const std::string&)> StopLine(uint32_t uid, const std::string& why) {
  return [uid, why](const std::string& description) {
    WriteLine(absl::StrFormat("OrbelProxy: stopping %s at the request of user %d (%s)", description,
                              uid, why));
  };
}

std::string Stop(const ControlContext& context, uint32_t uid, const std::string& id_text) {
  uint64_t id = 0;
  auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (error != std::errc() || end != id_text.data() + id_text.size()) {
    return Refuse(absl::StrCat("stop wants an instance ID from orbelctl list, not ",
                               quorutils::Quote(id_text)));
  }
  bool owned = false;
  for (const InstanceRegistry::Instance& instance : context.instances.List()) {
    owned = owned || (instance.id == id && (uid == 0 || instance.user == uid));
  }
  // Another user's instance is answered as one that does not exist.
  if (!owned || !context.instances.Stop(id, kStopGrace, StopLine(uid, "orbelctl stop"))) {
    return Refuse(absl::StrCat("no running instance ", id,
                               uid == 0 ? std::string() : absl::StrCat(" of user ", uid)));
  }
  return Ok(absl::StrCat("stopped instance ", id, "\n"));
}

std::string Deny(const ControlContext& context, uint32_t uid, const std::string& hash) {
  absl::StatusOr<bool> added = context.denylist.Deny(hash);
  if (!added.ok()) return Refuse(std::string(added.status().message()));
  WriteLine(absl::StrFormat("OrbelProxy: orbel %s denied by user %d (orbelctl deny)%s",
                            quorutils::Quote(hash), uid, *added ? "" : ", as it already was"));
  // In `registerLock`'s turn: a launch already under way finishes first and is stopped
  // here; any later one finds the digest denied.
  std::promise<size_t> stopped;
  context.register_lock.Run([&] {
    stopped.set_value(
        context.instances.StopOrbel(hash, kStopGrace, StopLine(uid, "orbelctl deny")));
  });
  size_t count = stopped.get_future().get();
  return Ok(absl::StrFormat("denied %s; stopped %d running instance%s\n", hash, count,
                            count == 1 ? "" : "s"));
}

std::string Allow(const ControlContext& context, uint32_t uid, const std::string& hash) {
  absl::StatusOr<bool> removed = context.denylist.Allow(hash);
  if (!removed.ok()) return Refuse(std::string(removed.status().message()));
  if (!*removed) return Refuse(absl::StrCat(quorutils::Quote(hash), " is not denied"));
  WriteLine(absl::StrFormat("OrbelProxy: orbel %s allowed again by user %d (orbelctl allow)",
                            quorutils::Quote(hash), uid));
  return Ok(absl::StrCat("allowed ", hash, "\n"));
}

std::string Denied(const ControlContext& context) {
  std::string text;
  for (const std::string& digest : context.denylist.Digests()) text += digest + "\n";
  return Ok(text);
}

void Serve(const ControlContext& context, quorutils::UniqueFd connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
  std::string request;
  char buffer[kControlRequestLimitBytes];
  while (request.find('\n') == std::string::npos && request.size() < kControlRequestLimitBytes) {
    ssize_t n = read(connection.get(), buffer, sizeof buffer - request.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  if (size_t newline = request.find('\n'); newline != std::string::npos) request.resize(newline);
  quorutils::WriteAll(connection.get(), AnswerControl(context, peer.uid, request));
}

}  // namespace

std::string AnswerControl(const ControlContext& context, uint32_t uid, std::string_view request) {
  std::vector<std::string> words =
      absl::StrSplit(absl::string_view(request.data(), request.size()), ' ', absl::SkipEmpty());
  std::string command = words.empty() ? "" : words[0];
  auto arity = [&](size_t count) { return words.size() == count + 1; };
  if (command == "list" && arity(0)) return List(context, uid);
  if (command == "denied" && arity(0)) return Denied(context);
  if (command == "stop" && arity(1)) return Stop(context, uid, words[1]);
  if ((command == "deny" || command == "allow") && arity(1)) {
    if (uid != 0) return Refuse(absl::StrCat("only root may ", command, " an orbel"));
    if (!IsValidHash(words[1])) {
      return Refuse(absl::StrCat(quorutils::Quote(words[1]),
                                 " is not an orbel's MD5 digest (32 hexadecimal digits)"));
    }
    return command == "deny" ? Deny(context, uid, words[1]) : Allow(context, uid, words[1]);
  }
  return Refuse(absl::StrCat("unknown request ", quorutils::Quote(request),
                             "; want list, stop ID, deny DIGEST, allow DIGEST or denied"));
}

absl::Status StartControlSocket(const std::string& path, ControlContext context) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return absl::InvalidArgumentError(absl::StrCat(
        kControlSocketVariable, "=", quorutils::Quote(path), ": too long for a socket path"));
  }
  path.copy(address.sun_path, path.size());
  auto failure = [&path](const std::string& step) {
    return absl::UnknownError(
        absl::StrCat("control socket ", path, ": ", step, ": ", quorutils::ErrnoText(errno)));
  };
  if (absl::Status dir = quorutils::EnsureBaseDir(path); !dir.ok()) return dir;
  quorutils::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failure("socket");
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      errno = EEXIST;
      return failure("something other than a socket is there");
    }
    quorutils::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      errno = EADDRINUSE;
      return failure("another daemon answers there");
    }
    unlink(path.c_str());  // a daemon before this one left it
  }
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failure("bind");
  }
  if (chmod(path.c_str(), 0666) != 0) return failure("chmod");
  if (listen(listener.get(), SOMAXCONN) != 0) return failure("listen");

  // Lives as long as the process, as the daemon's other serving threads do.
  std::thread([listener = std::move(listener), context] {
    static std::atomic<int> serving{0};
    for (;;) {
      int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != ECONNABORTED) sleep(1);  // out of descriptors
        continue;
      }
      quorutils::UniqueFd connection(fd);
      timeval timeout{kControlTimeoutSeconds, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      if (serving.fetch_add(1) >= kMaxControlConnections) {
        serving.fetch_sub(1);
        quorutils::WriteAll(fd, Refuse("the daemon is busy with other requests; ask again"));
        continue;
      }
      std::thread([context, connection = std::move(connection)]() mutable {
        Serve(context, std::move(connection));
        serving.fetch_sub(1);
      }).detach();
    }
  }).detach();
  return absl::OkStatus();
}

}  // namespace portal_v1

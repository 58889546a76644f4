#include "portal_v1/launch.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "portal_v1/dial.h"
#include "portal_v1/launcher.h"
#include "portal_v1/log.h"
#include "portal_v1/orbel_listener.h"
#include "portal_v1/proxy_linux.h"
#include "portal_v1/util.h"
#include "quorutils/other.h"

extern char** environ;

namespace portal_v1 {
namespace {

// How a started process ended, once it has: its wait status.
struct ProcessEnd {
  std::mutex mu;
  std::optional<int> status;
};

// "exited with status N" or "was killed by signal N".
std::string EndText(int status) {
  if (WIFSIGNALED(status)) return absl::StrFormat("was killed by signal %d", WTERMSIG(status));
  return absl::StrFormat("exited with status %d", WEXITSTATUS(status));
}

// How lines name a started orbel.
std::string Describe(const std::string& hash, const std::string& name, pid_t pid, uint32_t uid,
                     uint32_t euid) {
  return absl::StrFormat("orbel %s (app %s, pid %d, user %d(%d))", quorutils::Quote(hash),
                         quorutils::Quote(name), pid, uid, euid);
}

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string NewOrbelToken() { return quorutils::RandomHex(16); }

std::optional<OrbelUser> LookUpUser(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return OrbelUser{found->pw_name, found->pw_dir};
}

std::vector<std::string> OrbelEnvironment(const char* const* environment, int port,
                                          const OrbelEnvironmentExtras& extras) {
  constexpr std::string_view kDaemonSettings = "QUOR_ORBEL_";
  std::vector<std::string> entries;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view name = EntryName(*entry);
    // The daemon's own settings (the bootstrap's address among them) are not the orbel's.
    if (name.starts_with(kDaemonSettings) && name != kOrbelPortVariable &&
        (extras.token.empty() || name != kOrbelTokenVariable)) {
      continue;
    }
    if (extras.other_user && !extras.user &&
        (name == "HOME" || name == "USER" || name == "LOGNAME")) {
      continue;
    }
    entries.emplace_back(*entry);
  }
  entries.push_back(absl::StrFormat("%s=%d", kOrbelPortVariable, port));
  entries.emplace_back(kOrbelPortNotice);
  if (!extras.token.empty())
    entries.push_back(absl::StrCat(kOrbelTokenVariable, "=", extras.token));
  if (extras.other_user && extras.user) {
    entries.push_back(absl::StrCat("HOME=", extras.user->home));
    entries.push_back(absl::StrCat("USER=", extras.user->name));
    entries.push_back(absl::StrCat("LOGNAME=", extras.user->name));
  }

  std::vector<std::string> result;
  std::unordered_map<std::string_view, size_t> place;
  result.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto [it, inserted] = place.try_emplace(EntryName(entry), result.size());
    if (inserted) {
      result.push_back(entry);
    } else {
      result[it->second] = entry;
    }
  }
  return result;
}

absl::StatusOr<std::string> LaunchOrbel(const AppMeta& meta, const LaunchSettings& settings,
                                        std::function<void()> on_exit, const OnStart& on_start,
                                        const std::string& token) {
  absl::StatusOr<StartedOrbel> started =
      StartOrbel(meta, settings, std::move(on_exit), on_start, token);
  if (!started.ok()) return started.status();
  return AwaitOrbel(*started);
}

absl::StatusOr<StartedOrbel> StartOrbel(const AppMeta& meta, const LaunchSettings& settings,
                                        std::function<void()> on_exit, const OnStart& on_start,
                                        const std::string& token) {
  if (!IsValidHash(meta.AppHash)) return InvalidHashValue();
  std::string path = whereToSaveOrbelProxy(settings.cache_dir, meta.AppHash);
  // The root permission is asked for by the page itself; only an administrator's list
  // makes it a right for a caller who is not root already. The list names the bytes that
  // run by their SHA-256 digest, read from the file now: an MD5 twin never passes.
  if (meta.root && meta.UID != 0) {
    absl::StatusOr<std::string> sha256 = FileSHA256(path);
    if (!sha256.ok() || std::find(settings.root_hashes.begin(), settings.root_hashes.end(),
                                  *sha256) == settings.root_hashes.end()) {
      return absl::PermissionDeniedError(absl::StrFormat(
          "orbel %s may not run as root: its SHA-256 digest %s is not in QUOR_ORBEL_ROOT_HASHES",
          quorutils::Quote(meta.AppHash), sha256.ok() ? *sha256 : "(unreadable)"));
    }
  }

  absl::StatusOr<int> port = quorutils::GetFreePort("");
  if (!port.ok()) return absl::UnknownError(port.status().message());

  OrbelEnvironmentExtras extras;
  extras.token = token;
  if (meta.GetEUID() != geteuid()) {
    extras.other_user = true;
    extras.user = LookUpUser(meta.GetEUID());
  }
  std::vector<std::string> environment = OrbelEnvironment(environ, *port, extras);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {path.data(), nullptr};

  absl::StatusOr<std::optional<quorutils::UniqueFd>> output = meta.GetOutput();
  if (!output.ok()) return output.status();
  quorutils::UniqueFd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) {
    return absl::UnknownError(absl::StrCat("open /dev/null: ", std::strerror(errno)));
  }

  SpawnPlan plan{
      .path = path.c_str(),
      .argv = argv,
      .envp = envp.data(),
      .stdin_fd = null_device.get(),
      .output_fd = *output ? (*output)->get() : null_device.get(),
      .uid = meta.GetEUID(),
      // The user id's number, not the user's primary group from the user database: the
      // orbel contract fixes this pairing (a user's private group on most systems), and
      // orbels and the files they leave behind are made for it. Not a slip.
      .gid = meta.GetEUID(),
  };
  auto end = std::make_shared<ProcessEnd>();
  // Once the process has ended and been reaped: its debug file closed (the orbel was its
  // only writer), its end noted for the dial and written where an orbel's author looks for
  // it, then the exit callback.
  auto debug_file = std::make_shared<std::optional<quorutils::UniqueFd>>(std::move(*output));
  OnProcessEnd on_end = [end, debug_file, hash = meta.AppHash, name = meta.AppName, uid = meta.UID,
                         euid = meta.GetEUID(),
                         on_exit = std::move(on_exit)](pid_t pid, int status) {
    debug_file->reset();
    {
      std::lock_guard lock(end->mu);
      end->status = status;
    }
    WriteLine(STDERR_FILENO, absl::StrCat("OrbelProxy: ", Describe(hash, name, pid, uid, euid), " ",
                                          EndText(status)));
    if (on_exit) on_exit();
  };
  absl::StatusOr<StartedProcess> process = StartProcess(plan, std::move(on_end));
  if (!process.ok()) return process.status();
  std::string description =
      Describe(meta.AppHash, meta.AppName, process->pid, meta.UID, meta.GetEUID());
  if (on_start) {
    on_start([handle = process->handle](int signal) { return SignalProcess(*handle, signal); },
             description, process->pid);
  }

  auto ended = [end]() -> std::optional<int> {
    std::lock_guard lock(end->mu);
    return end->status;
  };
  return StartedOrbel{
      .app_hash = meta.AppHash,
      .port = *port,
      .pid = process->pid,
      .description = std::move(description),
      .signal = [handle = process->handle](int signal) { return SignalProcess(*handle, signal); },
      .end = std::move(ended),
  };
}

absl::StatusOr<std::string> AwaitOrbel(const StartedOrbel& started,
                                       std::optional<relay::ReadyConnection>* ready_connection) {
  // An orbel that ends before it listens fails the call at once, saying how it ended,
  // rather than after the whole dial timeout.
  std::string address = absl::StrFormat("127.0.0.1:%d", started.port);
  std::optional<relay::ReadyConnection> connection;
  absl::Status ready = dialBackendOrFail(
      address,
      [&started]() -> std::optional<absl::Status> {
        std::optional<int> status = started.end();
        if (!status) return std::nullopt;
        return absl::UnknownError(absl::StrFormat(
            "orbel %s %s before it served", quorutils::Quote(started.app_hash), EndText(*status)));
      },
      ready_connection != nullptr ? &connection : nullptr);
  if (!ready.ok()) {
    // The page sees only the dial's deadline; the orbel's author needs to learn which
    // orbel kept quiet, and where it should have listened.
    if (!started.end()) {
      WriteLine(STDERR_FILENO,
                absl::StrCat("OrbelProxy: ", started.description, " never listened on ", address,
                             " within ", kDialTimeout.count(),
                             " s: an orbel must serve gRPC on 127.0.0.1 at the port the "
                             "daemon gives it in QUOR_ORBEL_PORT"));
    }
    return ready;
  }
  // Whatever answered the dial, calls go to the port only while the orbel itself holds it.
  // The listener check says where new connections go, not where the dial's went: it was
  // accepted earlier, perhaps by another listener. It is handed on only once the orbel is
  // seen to hold its far end. Both are told by one look at the orbel's process tree.
  OrbelSockets sockets = CheckOrbelSockets(
      started.port, started.pid, [&started] { return started.end().has_value(); },
      connection ? std::optional<int>(connection->local_port()) : std::nullopt);
  if (!sockets.listener.ok()) {
    absl::Status failed(sockets.listener.code(), absl::StrFormat("orbel %s not started: %s",
                                                                 quorutils::Quote(started.app_hash),
                                                                 sockets.listener.message()));
    WriteLine(STDERR_FILENO, absl::StrCat("OrbelProxy: ", failed.message()));
    started.signal(SIGTERM);
    return failed;
  }
  if (connection && sockets.holds_connection) *ready_connection = std::move(connection);
  return address;
}

}  // namespace portal_v1

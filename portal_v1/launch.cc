#include "portal_v1/launch.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "portal_v1/dial.h"
#include "portal_v1/log.h"
#include "portal_v1/proxy_linux.h"
#include "portal_v1/serial_queue.h"
#include "quorutils/other.h"

extern char** environ;

namespace portal_v1 {
namespace {

// What the child reports through its status pipe when a step before the program runs
// fails: the step and errno.
enum ChildStep : int { kStdio = 1, kGroups, kGid, kUid, kDeathSignal, kExec };

const char* StepName(int step) {
  switch (step) {
    case kStdio:
      return "standard streams";
    case kGroups:
      return "setgroups";
    case kGid:
      return "setgid";
    case kUid:
      return "setuid";
    case kDeathSignal:
      return "parent-death signal";
    default:
      return "exec";
  }
}

// Everything the child needs, prepared before the fork: after it, only async-signal-safe
// calls are allowed in a process that had many threads.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd;
  int output_fd;
  uid_t uid;
  gid_t gid;
};

[[noreturn]] void RunChild(const SpawnPlan& plan, int status_fd, pid_t parent) {
  auto fail = [status_fd](int step) {
    int report[2] = {step, errno};
    ssize_t ignored = write(status_fd, report, sizeof report);
    (void)ignored;
    _exit(127);
  };
  // The daemon's signal handling is not the orbel's.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (dup2(plan.stdin_fd, STDIN_FILENO) < 0 || dup2(plan.output_fd, STDOUT_FILENO) < 0 ||
      dup2(plan.output_fd, STDERR_FILENO) < 0) {
    fail(kStdio);
  }
  // Raw system calls: the C library's wrappers would try to reach threads that the child
  // does not have.
  if (syscall(SYS_setgroups, 0, nullptr) != 0) fail(kGroups);
  if (syscall(SYS_setgid, plan.gid) != 0) fail(kGid);
  if (syscall(SYS_setuid, plan.uid) != 0) fail(kUid);
  // A credential change clears the parent-death signal, so it comes last.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(kDeathSignal);
  // The parent may have ended before the signal was asked for.
  if (getppid() != parent) _exit(127);
  if (status_fd > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(status_fd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(status_fd + 1), ~0u, 0u);
  execve(plan.path, plan.argv, plan.envp);
  fail(kExec);
  _exit(127);
}

// Forks every orbel from one thread that lives as long as the daemon: the kernel sends
// the parent-death signal when the thread that forked ends, not the process.
class Launcher {
 public:
  static Launcher& Get() {
    static Launcher* const kLauncher = new Launcher();
    return *kLauncher;
  }

  // Starts the process; gives its pid, or the error of the step that failed in the child.
  absl::StatusOr<pid_t> Spawn(const SpawnPlan& plan) {
    // Shared with the task, so the promise outlives the worker's last touch of it.
    auto result = std::make_shared<std::promise<absl::StatusOr<pid_t>>>();
    std::future<absl::StatusOr<pid_t>> pid = result->get_future();
    queue_.Run([&plan, result] { result->set_value(SpawnHere(plan)); });
    return pid.get();
  }

 private:
  Launcher() = default;

  static absl::StatusOr<pid_t> SpawnHere(const SpawnPlan& plan) {
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
      return absl::UnknownError(
          absl::StrCat("start ", plan.path, ": pipe: ", std::strerror(errno)));
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      int saved = errno;
      close(status_pipe[0]);
      close(status_pipe[1]);
      return absl::UnknownError(
          absl::StrCat("start ", plan.path, ": fork: ", std::strerror(saved)));
    }
    if (pid == 0) {
      close(status_pipe[0]);
      RunChild(plan, status_pipe[1], parent);
    }
    close(status_pipe[1]);
    // The pipe closes without a word when the program runs (close-on-exec).
    int report[2];
    ssize_t n;
    do {
      n = read(status_pipe[0], report, sizeof report);
    } while (n < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (n == 0) return pid;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != sizeof report) {
      return absl::UnknownError(absl::StrCat("start ", plan.path, ": the child failed"));
    }
    return absl::UnknownError(absl::StrCat("start ", plan.path, ": ", StepName(report[0]), ": ",
                                           std::strerror(report[1])));
  }

  SerialQueue queue_;
};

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

// One per started process: waits for its end, closes its debug file, notes and reports
// the end (one line on standard error, where an orbel's author looks for it).
void StartWaiter(pid_t pid, std::optional<quorutils::UniqueFd> output, std::string description,
                 std::shared_ptr<ProcessEnd> end, std::function<void()> on_exit) {
  std::thread([pid, output = std::move(output), description = std::move(description),
               end = std::move(end), on_exit = std::move(on_exit)]() mutable {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    output.reset();
    {
      std::lock_guard lock(end->mu);
      end->status = status;
    }
    WriteLine(STDERR_FILENO, absl::StrCat("OrbelProxy: ", description, " ", EndText(status)));
    if (on_exit) on_exit();
  }).detach();
}

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string NewOrbelToken() {
  unsigned char bytes[16];
  for (size_t filled = 0; filled < sizeof bytes;) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n);
  }
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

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
  // The root permission is asked for by the page itself; only an administrator's list
  // makes it a right for a caller who is not root already.
  if (meta.root && meta.UID != 0 &&
      std::find(settings.root_hashes.begin(), settings.root_hashes.end(), meta.AppHash) ==
          settings.root_hashes.end()) {
    return absl::PermissionDeniedError(
        absl::StrFormat("orbel %s may not run as root: its hash is not in QUOR_ORBEL_ROOT_HASHES",
                        quorutils::Quote(meta.AppHash)));
  }
  if (!IsValidHash(meta.AppHash)) return InvalidHashValue();
  std::string path = whereToSaveOrbelProxy(settings.cache_dir, meta.AppHash);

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
  absl::StatusOr<pid_t> pid = Launcher::Get().Spawn(plan);
  if (!pid.ok()) return pid.status();
  auto end = std::make_shared<ProcessEnd>();
  std::string description =
      absl::StrFormat("orbel %s (app %s, pid %d, user %d(%d))", quorutils::Quote(meta.AppHash),
                      quorutils::Quote(meta.AppName), *pid, meta.UID, meta.GetEUID());
  if (on_start) {
    // Opened before the waiter can reap the process: a pid may be reused afterwards, the
    // descriptor never names another process.
    auto process =
        std::make_shared<quorutils::UniqueFd>(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
    on_start(
        [process](int signal) {
          return *process &&
                 syscall(SYS_pidfd_send_signal, process->get(), signal, nullptr, 0) == 0;
        },
        description);
  }
  StartWaiter(*pid, std::move(*output), description, end, std::move(on_exit));

  // An orbel that ends before it listens fails the call at once, saying how it ended,
  // rather than after the whole dial timeout.
  std::string address = absl::StrFormat("127.0.0.1:%d", *port);
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
      dialBackendOrFail(address, [&meta, end]() -> std::optional<absl::Status> {
        std::lock_guard lock(end->mu);
        if (!end->status) return std::nullopt;
        return absl::UnknownError(absl::StrFormat(
            "orbel %s %s before it served", quorutils::Quote(meta.AppHash), EndText(*end->status)));
      });
  if (!channel.ok()) return channel.status();
  // The relay makes connections of its own; the dial's is not kept.
  return address;
}

}  // namespace portal_v1

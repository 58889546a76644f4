#include "portal_v1/launcher.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "absl/strings/str_cat.h"

namespace portal_v1 {
namespace {

namespace asio = boost::asio;

// The launcher's thread, by the name `top` and /proc show.
constexpr char kThreadName[] = "orbel-launcher";

// The steps of the child before the program runs, as it reports the one that failed.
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

// The child's side of a start. It shares the launcher's memory until the program runs (see
// StartHere), so it writes only to its own stack and to `report`, and calls nothing but
// system calls: no lock, no allocation, nothing of the C library that reaches other threads.
struct ChildStart {
  const SpawnPlan* plan;
  pid_t parent;
  // Left for the launcher when a step before the program fails: the step and errno.
  int failed_step = 0;
  int error = 0;
};

int RunChild(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  const SpawnPlan& plan = *start.plan;
  auto fail = [&start](int step) {
    start.error = errno;
    start.failed_step = step;
    _exit(127);
  };
  // The daemon's signal handling is not the orbel's. Every signal is blocked until the
  // handlers are reset, so none of the daemon's runs here.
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
  if (getppid() != start.parent) _exit(127);
  syscall(SYS_close_range, 3u, ~0u, 0u);
  execve(plan.path, plan.argv, plan.envp);
  fail(kExec);
  return 127;
}

void Reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One started process until its end has been seen: its pidfd registered with the loop.
struct Watch {
  Watch(asio::io_context& io, pid_t pid, std::shared_ptr<const quorutils::UniqueFd> handle,
        OnProcessEnd on_end)
      : pid(pid),
        handle(std::move(handle)),
        descriptor(io, this->handle->get()),
        on_end(std::move(on_end)) {}
  // The descriptor belongs to the handle, which signals may still use.
  ~Watch() { descriptor.release(); }

  const pid_t pid;
  const std::shared_ptr<const quorutils::UniqueFd> handle;
  asio::posix::stream_descriptor descriptor;
  OnProcessEnd on_end;
};

class Launcher {
 public:
  static Launcher& Get() {
    static Launcher* const kLauncher = new Launcher();
    return *kLauncher;
  }

  absl::StatusOr<StartedProcess> Start(const SpawnPlan& plan, OnProcessEnd on_end) {
    // Shared with the task, so the promise outlives the loop's last touch of it.
    auto result = std::make_shared<std::promise<absl::StatusOr<StartedProcess>>>();
    std::future<absl::StatusOr<StartedProcess>> started = result->get_future();
    asio::post(io_, [this, &plan, result, on_end = std::move(on_end)]() mutable {
      absl::StatusOr<StartedProcess> process = StartHere(plan);
      if (process.ok()) {
        WatchEnd(*process, std::move(on_end));
      } else {
        on_end = nullptr;
      }
      result->set_value(std::move(process));
    });
    return started.get();
  }

 private:
  Launcher()
      : work_(asio::make_work_guard(io_)), thread_([this] {
          pthread_setname_np(pthread_self(), kThreadName);
          io_.run();
        }) {}

  // The child shares the daemon's memory (CLONE_VM) and the launcher's thread waits
  // (CLONE_VFORK) until it runs the program or fails, as posix_spawn does: a fork would copy
  // the page tables of a daemon whose memory grows with its orbels, and every page its
  // threads then write before the exec would be copied once more.
  absl::StatusOr<StartedProcess> StartHere(const SpawnPlan& plan) {
    ChildStart start{.plan = &plan, .parent = getpid()};
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = clone(RunChild, child_stack_.get() + kChildStackBytes,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
      return absl::UnknownError(
          absl::StrCat("start ", plan.path, ": clone: ", std::strerror(saved)));
    }
    int status;
    if (start.failed_step != 0) {
      Reap(pid, status);
      return absl::UnknownError(absl::StrCat("start ", plan.path, ": ", StepName(start.failed_step),
                                             ": ", std::strerror(start.error)));
    }
    // Nothing reaps the process but this thread, so the pid still names it (if it has
    // ended already, as a zombie).
    auto handle = std::make_shared<const quorutils::UniqueFd>(
        static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!*handle) {
      // Without its handle its end could not be seen: it must not run.
      int saved = errno;
      kill(pid, SIGKILL);
      Reap(pid, status);
      return absl::UnknownError(
          absl::StrCat("start ", plan.path, ": pidfd_open: ", std::strerror(saved)));
    }
    return StartedProcess{pid, std::move(handle)};
  }

  // The pidfd becomes readable when the process ends. The wait is asked for in the same
  // handler that registers the descriptor, before the loop can take the readiness event,
  // so an end that came first is not missed.
  void WatchEnd(const StartedProcess& process, OnProcessEnd on_end) {
    auto watch = std::make_shared<Watch>(io_, process.pid, process.handle, std::move(on_end));
    AwaitEnd(std::move(watch));
  }

  static void AwaitEnd(std::shared_ptr<Watch> watch) {
    Watch& self = *watch;
    self.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [watch = std::move(watch)](boost::system::error_code) mutable {
                                 int status = 0;
                                 pid_t reaped;
                                 do {
                                   reaped = waitpid(watch->pid, &status, WNOHANG);
                                 } while (reaped < 0 && errno == EINTR);
                                 // Still running: the loop woke for nothing.
                                 if (reaped == 0) return AwaitEnd(std::move(watch));
                                 // Taken out of the loop before the handle may close.
                                 watch->descriptor.release();
                                 pid_t pid = watch->pid;
                                 OnProcessEnd on_end = std::move(watch->on_end);
                                 watch.reset();
                                 if (on_end) on_end(pid, status);
                               });
  }

  // The child's stack until it runs the program; one start at a time uses it.
  static constexpr size_t kChildStackBytes = 64 * 1024;
  const std::unique_ptr<char[]> child_stack_ = std::make_unique<char[]>(kChildStackBytes);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

absl::StatusOr<StartedProcess> StartProcess(const SpawnPlan& plan, OnProcessEnd on_end) {
  return Launcher::Get().Start(plan, std::move(on_end));
}

bool SignalProcess(const quorutils::UniqueFd& handle, int signal) {
  return handle && syscall(SYS_pidfd_send_signal, handle.get(), signal, nullptr, 0) == 0;
}

}  // namespace portal_v1

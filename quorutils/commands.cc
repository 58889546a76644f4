// Programs run to their end, their standard output captured or the caller's own
// (RunProgram, and RunCommand on it), the program found as a shell finds it
// (FindExecutable), and the texts of the ways a run can fail.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

extern char** environ;

namespace quorutils {
namespace {

std::string SignalText(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return absl::StrCat("signal ", signal_number);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

absl::StatusOr<std::string> FindExecutable(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (!program.empty() && !dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return absl::UnknownError(
      absl::StrCat("exec: ", Quote(program), ": executable file not found in $PATH"));
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      ProgramOutput output) {
  ProgramRun run;
  absl::StatusOr<std::string> path = FindExecutable(program);
  if (!path.ok()) {
    run.status = path.status();
    return run;
  }

  const bool captured = output == ProgramOutput::kCaptured;
  int pipe_fds[2] = {-1, -1};
  if (captured && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.status = absl::UnknownError(absl::StrCat("pipe: ", ErrnoText(errno)));
    return run;
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captured) posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);

  // The child starts with no blocked signals and the default action for SIGPIPE, whatever
  // the calling program chose for itself.
  SpawnAttributes attributes;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(attributes.get(), &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(attributes.get(), &signals);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int spawn_error =
      posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (captured) close(pipe_fds[1]);
  if (spawn_error != 0) {
    if (captured) close(pipe_fds[0]);
    run.status =
        absl::UnknownError(absl::StrCat("fork/exec ", *path, ": ", ErrnoText(spawn_error)));
    return run;
  }

  int read_error = 0;
  if (captured) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        read_error = errno;
        break;
      }
    }
    close(pipe_fds[0]);
  }

  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      run.status = absl::UnknownError(absl::StrCat("wait: ", ErrnoText(errno)));
      return run;
    }
  }
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code != 0) run.status = absl::UnknownError(absl::StrCat("exit status ", code));
  } else if (WIFSIGNALED(wait_status)) {
    std::string text = absl::StrCat("signal: ", SignalText(WTERMSIG(wait_status)));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    run.status = absl::UnknownError(text);
  }
  if (run.status.ok() && read_error != 0) {
    run.status = absl::UnknownError(absl::StrCat("read output: ", ErrnoText(read_error)));
  }
  return run;
}

absl::StatusOr<std::string> RunCommand(const std::string& program,
                                       const std::vector<std::string>& args) {
  ProgramRun run = RunProgram(program, args, ProgramOutput::kCaptured);
  if (!run.status.ok()) {
    return absl::UnknownError(Quote(run.output) + " with " + std::string(run.status.message()));
  }
  return TrimSpace(run.output);
}

}  // namespace quorutils

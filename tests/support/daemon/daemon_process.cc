#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orbel_test {
namespace {

// The result borrows the buffers of `texts`, so `texts` must outlive it and stay unmodified. The
// closing null pointer is the end marker that execve expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> Environment(const DaemonOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (name.rfind("QUOR_ORBEL_", 0) == 0 || options.env.count(name) > 0) continue;
    env.push_back(std::move(text));
  }
  // A test's daemon has no control socket, and no deny list on disk, unless it asks: the
  // machine's own places are left alone.
  for (const char* name : {"QUOR_ORBEL_CONTROL_SOCKET", "QUOR_ORBEL_DENY_FILE"}) {
    if (!options.env.contains(name)) env.push_back(std::string(name) + "=");
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Follows the shell convention: exit(3) gives 3, and death by SIGTERM (15) gives 143.
int ExitCodeOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

DaemonProcess::DaemonProcess(DaemonOptions options) {
  std::vector<std::string> argv = options.command;
  if (argv.empty()) {
    argv = {ORBEL_BOOTSTRAP_PATH, "--port", "0"};
    argv.insert(argv.end(), options.bootstrap_flags.begin(), options.bootstrap_flags.end());
    argv.push_back("--");
    argv.push_back(ORBEL_DAEMON_PATH);
  }
  std::vector<std::string> env = Environment(options);
  std::vector<char*> argv_pointers = Pointers(argv);
  std::vector<char*> env_pointers = Pointers(env);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.open_files != 0) {
      rlimit files{options.open_files, options.open_files};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_reader_ = std::thread([this, fd = out[0]] { ReadLines(fd, Stream::kStdout); });
  stderr_reader_ = std::thread([this, fd = err[0]] { ReadLines(fd, Stream::kStderr); });
}

DaemonProcess::~DaemonProcess() {
  // A wait of zero only checks whether the child has already ended, in which case no signal is
  // sent. Otherwise SIGTERM gets ten seconds before SIGKILL, and the final waitpid reaps the
  // child.
  if (!WaitForExit(std::chrono::milliseconds(0))) {
    kill(pid_, SIGTERM);
    if (!WaitForExit(std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  close(stdin_fd_);
  // The pipes end once the daemon, killed by its parent-death signal, is gone too.
  stdout_reader_.join();
  stderr_reader_.join();
}

void DaemonProcess::ReadLines(int fd, Stream stream) {
  // Holds the unfinished line between reads: "ab\ncd" followed by "e\n" gives the lines "ab" and
  // "cde".
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    // Taken after read returns, so a silent child never blocks a test that wants the lines.
    std::lock_guard lock(mu_);
    while ((newline = pending.find('\n')) != std::string::npos) {
      OutputOf(stream).lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // A last line without a newline is stored before `ended` is set, under the same lock, so a
  // waiter that sees `ended` has every line available.
  if (!pending.empty()) OutputOf(stream).lines.push_back(pending);
  OutputOf(stream).ended = true;
  changed_.notify_all();
}

std::optional<std::string> DaemonProcess::WaitForLine(Stream stream, const std::string& text,
                                                      std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // An index rather than an iterator, since the vector may reallocate while the lock is released
  // during the wait. It starts at 0, so a line that arrived before the call also matches, and
  // repeating a call finds the same line again.
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Output& output = OutputOf(stream);
    for (; seen < output.lines.size(); ++seen) {
      if (output.lines[seen].find(text) != std::string::npos) return output.lines[seen];
    }
    if (output.ended) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look at lines that came with the timeout.
      Output& last = OutputOf(stream);
      for (; seen < last.lines.size(); ++seen) {
        if (last.lines[seen].find(text) != std::string::npos) return last.lines[seen];
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> DaemonProcess::Lines(Stream stream) {
  std::lock_guard lock(mu_);
  return OutputOf(stream).lines;
}

int DaemonProcess::CountLines(Stream stream, const std::string& text) {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const std::string& line : OutputOf(stream).lines) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::string DaemonProcess::WaitForAddress(std::chrono::milliseconds wait) {
  constexpr char kAnnouncement[] = "portal_v1 at http://";
  std::optional<std::string> line = WaitForLine(Stream::kStdout, kAnnouncement, wait);
  if (!line) return "";
  address_ = line->substr(line->find(kAnnouncement) + sizeof(kAnnouncement) - 1);
  return address_;
}

int DaemonProcess::port() const {
  size_t colon = address_.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(address_.c_str() + colon + 1);
}

void DaemonProcess::WriteStdin(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(stdin_fd_, text.data(), text.size());
  (void)ignored;
}

std::optional<int> DaemonProcess::WaitForExit(std::chrono::milliseconds wait) {
  // A child can be reaped only once, so the status is kept and later calls return it without
  // touching the PID again.
  if (exit_status_) return exit_status_;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    // A pidfd becomes readable when its process ends, which gives the wait a time limit that
    // waitpid does not have.
    pollfd ready{pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&ready, 1, static_cast<int>(wait.count()));
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) return std::nullopt;
  }
  int status = 0;
  if (waitpid(pid_, &status, pidfd >= 0 ? 0 : WNOHANG) != pid_) return std::nullopt;
  exit_status_ = ExitCodeOf(status);
  return exit_status_;
}

ShellOutput RunShell(const std::string& command) {
  ShellOutput result;
  FILE* pipe = popen((command + " </dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.out.append(buffer, count);
  }
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace orbel_test

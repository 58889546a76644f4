// Starts the dev bootstrap with the real daemon behind it, for integration tests: the
// daemon listens on an ephemeral loopback port, its output lines are captured so a test
// can wait for a given line, and both processes are ended by PID when the test is done.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbel_test {

struct DaemonOptions {
  // Flags of the bootstrap before "--", e.g. {"--refuse"} or {"--hash", "h"}. The port is
  // always 0.
  std::vector<std::string> bootstrap_flags = {};
  // Environment changes for both processes: a value sets the variable, std::nullopt
  // removes it. Every QUOR_ORBEL_* variable of the test's own environment is removed first.
  std::map<std::string, std::optional<std::string>> env = {};
  // The whole command line, when not the build tree's bootstrap and daemon (for installed
  // programs); bootstrap_flags are then not used.
  std::vector<std::string> command = {};
  // The open-file limit (soft and hard) the processes start with; 0 leaves the test's.
  rlim_t open_files = 0;
};

// What a shell command gave: its exit status (-1 when it did not exit) and standard output.
struct ShellOutput {
  int status = -1;
  std::string out;
};
// Runs `command` through the shell with standard input from /dev/null; standard error
// passes through unless the command sends it on with 2>&1.
ShellOutput RunShell(const std::string& command);

// Which of the two output streams (shared by the bootstrap and the daemon).
enum class Stream { kStdout, kStderr };

class DaemonProcess {
 public:
  static constexpr std::chrono::seconds kDefaultWait{20};

  // Starts the bootstrap; does not wait for anything.
  explicit DaemonProcess(DaemonOptions options = {});
  // Ends the bootstrap (which ends the daemon) by PID and waits for both to be gone.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until a line of `stream` contains `text` and returns the first such line, or
  // std::nullopt when the stream ends or `wait` passes first.
  std::optional<std::string> WaitForLine(Stream stream, const std::string& text,
                                         std::chrono::milliseconds wait = kDefaultWait);
  // The lines seen so far.
  std::vector<std::string> Lines(Stream stream);
  // Counts the lines seen so far that contain `text`.
  int CountLines(Stream stream, const std::string& text);

  // Waits for the daemon's announcement through the bootstrap and returns the address it
  // announced (host:port, without "http://"); empty when it never comes.
  std::string WaitForAddress(std::chrono::milliseconds wait = kDefaultWait);
  // The announced address, after WaitForAddress.
  const std::string& address() const { return address_; }
  int port() const;

  // Writes a line to the bootstrap's standard input (which releases a held AttachProxy).
  void WriteStdin(const std::string& line);

  // Waits for the bootstrap (and with it the daemon) to end; gives its exit status
  // (128 + N after signal N), or std::nullopt when `wait` passes first.
  std::optional<int> WaitForExit(std::chrono::milliseconds wait = kDefaultWait);

  pid_t pid() const { return pid_; }

 private:
  struct Output {
    std::vector<std::string> lines;
    bool ended = false;
  };
  void ReadLines(int fd, Stream stream);
  Output& OutputOf(Stream stream) { return stream == Stream::kStdout ? stdout_ : stderr_; }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
  std::string address_;
  std::mutex mu_;
  std::condition_variable changed_;
  Output stdout_;
  Output stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace orbel_test

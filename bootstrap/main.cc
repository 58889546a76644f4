// bootstrap: a small stand-in for the outside launcher that starts the daemon in
// development and tests. It serves quor.orbel.bootstrap on a loopback port, starts the
// daemon named after "--" with QUOR_ORBEL_BOOTSTRAP_ADDR pointing at itself, prints what
// the daemon announces, and lives exactly as long as the daemon.
//
//   bootstrap [--port N] [--refuse] [--hold] [--hash H] [--addr-override V | --no-addr]
//             -- DAEMON [ARG...]
//
// --refuse answers AttachProxy with PERMISSION_DENIED; --hold makes AttachProxy wait for a
// line on standard input before it answers (a test's window while the daemon waits);
// --hash sets QUOR_ORBEL_BOOTSTRAP_HASH for the daemon; --addr-override and --no-addr
// give the daemon another QUOR_ORBEL_BOOTSTRAP_ADDR or none.
//
// The daemon's standard output and standard error are the bootstrap's own. The bootstrap
// ends with the daemon's exit status (128 + N for a daemon ended by signal N), and ends
// the daemon when it gets SIGTERM or SIGINT.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap.grpc.pb.h"
#include "nlohmann/json.hpp"
#include "quorutils/file.h"

extern char** environ;

namespace {

constexpr char kUsage[] =
    "usage: bootstrap [--port N] [--refuse] [--hold] [--hash H] [--addr-override V | --no-addr] "
    "-- DAEMON [ARG...]\n";

constexpr char kHelp[] =
    "\n"
    "Starts DAEMON (portal_v1) with QUOR_ORBEL_BOOTSTRAP_ADDR pointing at this process,\n"
    "serves the AttachProxy call the daemon announces itself with, prints\n"
    "\"portal_v1 at http://HOST:PORT\" for each address announced, and lives exactly as long\n"
    "as the daemon. Its environment passes on to the daemon (QUOR_ORBEL_* settings).\n"
    "  --port N           port of the bootstrap's own gRPC service on 127.0.0.1 (default 7890;\n"
    "                     0: any free port)\n"
    "  --refuse           answer AttachProxy with PERMISSION_DENIED\n"
    "  --hold             answer AttachProxy only after a line on standard input\n"
    "  --hash H           set QUOR_ORBEL_BOOTSTRAP_HASH for the daemon\n"
    "  --addr-override V  give the daemon V as QUOR_ORBEL_BOOTSTRAP_ADDR\n"
    "  --no-addr          give the daemon no QUOR_ORBEL_BOOTSTRAP_ADDR\n"
    "  --help, --version  print this text or the version and exit\n";

struct Options {
  int port = quor::orbel::TCPPort;
  bool refuse = false;
  bool hold = false;
  std::optional<std::string> hash;
  std::optional<std::string> addr_override;
  bool no_addr = false;
  std::vector<std::string> daemon;
};

using quorutils::WriteLine;

[[noreturn]] void UsageError(const std::string& why) {
  WriteLine(STDERR_FILENO, "bootstrap: " + why);
  ssize_t ignored = write(STDERR_FILENO, kUsage, sizeof(kUsage) - 1);
  (void)ignored;
  _exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  auto value = [&](std::string_view flag) -> std::string {
    if (i + 1 >= argc) UsageError(std::string(flag) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--port") {
      std::string text = value(arg);
      char* end = nullptr;
      long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
        UsageError("bad port " + text);
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--help" || arg == "-h") {
      std::string text = std::string(kUsage) + kHelp;
      text.pop_back();  // WriteLine ends the line
      WriteLine(STDOUT_FILENO, text);
      _exit(0);
    } else if (arg == "--version") {
      WriteLine(STDOUT_FILENO, "bootstrap " ORBEL_VERSION);
      _exit(0);
    } else if (arg == "--refuse") {
      options.refuse = true;
    } else if (arg == "--hold") {
      options.hold = true;
    } else if (arg == "--hash") {
      options.hash = value(arg);
    } else if (arg == "--addr-override") {
      options.addr_override = value(arg);
    } else if (arg == "--no-addr") {
      options.no_addr = true;
    } else {
      UsageError("unknown argument " + std::string(arg));
    }
  }
  for (; i < argc; ++i) options.daemon.emplace_back(argv[i]);
  if (options.daemon.empty()) UsageError("no daemon to start");
  return options;
}

class BootstrapService final : public quor::orbel::bootstrap::Service {
 public:
  BootstrapService(bool refuse, bool hold) : refuse_(refuse), hold_(hold) {}

  grpc::Status AttachProxy(grpc::ServerContext*, const quor::orbel::RuntimeInfo* request,
                           quor::orbel::RuntimeInfo* reply) override {
    nlohmann::json info = {
        {"addrs", std::vector<std::string>(request->addrs().begin(), request->addrs().end())},
        {"platform", request->platform()},
        {"hash", request->hash()},
    };
    WriteLine(STDOUT_FILENO,
              "AttachProxy " + info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (hold_) WaitForInputLine();
    if (refuse_)
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused by the bootstrap");
    for (const std::string& addr : request->addrs())
      WriteLine(STDOUT_FILENO, "portal_v1 at " + addr);
    *reply = *request;
    return grpc::Status::OK;
  }

 private:
  static void WaitForInputLine() {
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
  }

  const bool refuse_;
  const bool hold_;
};

// The daemon's environment: the bootstrap's own, with the bootstrap's address and the
// optional hash set as the options say.
std::vector<std::string> DaemonEnvironment(const Options& options, int port) {
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
           entry[name.size()] == '=';
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (named(*entry, "QUOR_ORBEL_BOOTSTRAP_ADDR")) continue;
    if (options.hash && named(*entry, "QUOR_ORBEL_BOOTSTRAP_HASH")) continue;
    env.emplace_back(*entry);
  }
  if (options.addr_override) {
    env.push_back("QUOR_ORBEL_BOOTSTRAP_ADDR=" + *options.addr_override);
  } else if (!options.no_addr) {
    env.push_back("QUOR_ORBEL_BOOTSTRAP_ADDR=127.0.0.1:" + std::to_string(port));
  }
  if (options.hash) env.push_back("QUOR_ORBEL_BOOTSTRAP_HASH=" + *options.hash);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

int ExitCodeOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);

  // Signals are taken synchronously by the main thread; every thread started from here
  // on (gRPC's) inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  BootstrapService service(options.refuse, options.hold);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                           grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    WriteLine(STDERR_FILENO,
              "bootstrap: cannot listen on 127.0.0.1:" + std::to_string(options.port));
    _exit(1);
  }
  WriteLine(STDOUT_FILENO, "bootstrap at 127.0.0.1:" + std::to_string(port));

  // Everything the child needs is prepared before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env = DaemonEnvironment(options, port);
  std::vector<char*> envp = Pointers(env);
  std::vector<char*> daemon_argv = Pointers(options.daemon);
  const bool search_path = options.daemon[0].find('/') == std::string::npos;
  const pid_t parent = getpid();
  sigset_t none;
  sigemptyset(&none);

  pid_t daemon = fork();
  if (daemon < 0) {
    WriteLine(STDERR_FILENO, std::string("bootstrap: fork: ") + std::strerror(errno));
    _exit(1);
  }
  if (daemon == 0) {
    // The daemon starts with the usual signal handling, whatever the bootstrap inherited.
    for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) signal(number, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    close_range(3, ~0U, 0);
    if (search_path) {
      execvpe(daemon_argv[0], daemon_argv.data(), envp.data());
    } else {
      execve(daemon_argv[0], daemon_argv.data(), envp.data());
    }
    const char failed[] = "bootstrap: cannot start the daemon\n";
    ssize_t ignored = write(STDERR_FILENO, failed, sizeof(failed) - 1);
    (void)ignored;
    _exit(127);
  }

  for (;;) {
    siginfo_t info{};
    int signal_number = sigwaitinfo(&signals, &info);
    if (signal_number < 0) continue;
    if (signal_number == SIGTERM || signal_number == SIGINT) {
      kill(daemon, SIGTERM);
      continue;
    }
    int wait_status = 0;
    pid_t ended = waitpid(daemon, &wait_status, WNOHANG);
    if (ended == daemon) _exit(ExitCodeOf(wait_status));  // gRPC's threads are still running
  }
}

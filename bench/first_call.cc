// The first call after a launch, timed at the relay: a fresh test orbel per launch, the
// readiness wait the launch does, then one unary call through a new OrbelLink, from its Open
// to its close. Launches alternate between a link that makes its own first connection and
// one that adopts the wait's connection, so that what the machine does meanwhile falls on
// both alike. Prints each side's median and its 10th and 90th percentiles, in microseconds.
//
//   first_call TEST_ORBEL [LAUNCHES]   (run it pinned: taskset -c 2,3 first_call ...)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "quorutils/other.h"
#include "relay/orbel_link.h"
#include "relay/readiness.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Waiter : public relay::H2CallObserver {
 public:
  void OnHeaders(grpcwire::Metadata) override {}
  void OnMessage(std::string) override {}
  void OnClose(grpcwire::CallStatus status) override {
    ended_.set_value({Clock::now(), status.code});
  }
  std::future<std::pair<Clock::time_point, absl::StatusCode>> ended() {
    return ended_.get_future();
  }

 private:
  std::promise<std::pair<Clock::time_point, absl::StatusCode>> ended_;
};

pid_t StartOrbel(const char* path, int port) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.push_back(absl::StrCat("QUOR_ORBEL_PORT=", port));
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One launch: the orbel's first call's time in microseconds, or a negative number.
double Launch(const char* orbel, bool adopt, boost::asio::io_context& io) {
  absl::StatusOr<int> port = quorutils::GetFreePort("127.0.0.1");
  if (!port.ok()) return -1;
  pid_t pid = StartOrbel(orbel, *port);
  if (pid < 0) return -1;
  const std::string address = absl::StrCat("127.0.0.1:", *port);
  double micros = -1;
  {
    absl::StatusOr<relay::ReadyConnection> ready =
        relay::AwaitReady(address, Clock::now() + std::chrono::seconds(5));
    if (ready.ok()) {
      relay::OrbelLink link(address);
      if (adopt) {
        link.Adopt(*std::move(ready));
      } else {
        ready = absl::CancelledError();  // ended, as a launch without the hand-over did
      }
      auto waiter = std::make_shared<Waiter>();
      auto ended = waiter->ended();
      std::promise<Clock::time_point> opened;
      boost::asio::post(io, [&] {
        relay::OrbelCallRequest request;
        request.path = "/testorbel.Orbel/Say";
        request.messages.push_back(std::string("\x0a\x02hi", 4));
        request.half_closed = true;
        opened.set_value(Clock::now());
        link.Open(io.get_executor(), std::move(request), waiter);
      });
      Clock::time_point start = opened.get_future().get();
      auto [end, code] = ended.get();
      if (code == absl::StatusCode::kOk) {
        micros = std::chrono::duration<double, std::micro>(end - start).count();
      }
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return micros;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_call TEST_ORBEL [LAUNCHES]\n");
    return 2;
  }
  const int launches = argc > 2 ? std::atoi(argv[2]) : 100;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  std::vector<double> fresh, adopted;
  for (int i = 0; i < 2 * launches; ++i) {
    bool adopt = i % 2 == 1;
    double micros = Launch(argv[1], adopt, io);
    if (micros < 0) {
      std::fprintf(stderr, "launch %d failed\n", i);
      continue;
    }
    (adopt ? adopted : fresh).push_back(micros);
  }
  work.reset();
  runner.join();
  for (auto [name, values] : {std::pair{"own connection", &fresh}, {"adopted", &adopted}}) {
    if (values->empty()) continue;
    std::printf("%-15s n=%zu  p50 %.0f us  p10 %.0f  p90 %.0f\n", name, values->size(),
                Percentile(*values, 0.5), Percentile(*values, 0.1), Percentile(*values, 0.9));
  }
  return 0;
}

// Two local users of one machine against the real daemon: user A calls through pages and
// programs, user B (another uid without a password entry) tries to take A's calls, run
// code as A or hold up A's service. Sockets of a user are made by a child process that
// has dropped to that uid, so the kernel's socket table names that user as their owner.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "portal_v1/platform.h"
#include "proxy.pb.h"
#include "quorutils/file.h"
#include "test_files.h"
#include "test_orbel.pb.h"
#include "tests/support/emulation.h"
#include "tests/support/http/grpc_web_client.h"
#include "tests/support/http/static_http_server.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUserA = 60001;
constexpr uid_t kUserB = 60002;

// The process ids of the children of every thread of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& task : orbel_test::DirectoryEntries(tasks)) {
    std::istringstream list(orbel_test::ReadFile(tasks + "/" + task + "/children"));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// The value of `name` in the environment of process `pid`, once it has one.
std::optional<std::string> EnvironmentValue(pid_t pid, const std::string& name) {
  std::string environment = orbel_test::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    std::string entry = environment.substr(at, end - at);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// RegisterOrbel of the executable `hash` at `path` of `origin`, from a connection of
// `owner` to the daemon on `port`.
orbel_test::GrpcWebAnswer Register(int port, uid_t owner, const std::string& origin,
                                   const std::string& path, const std::string& hash) {
  orbelproxy::AppLaunchInfo info;
  info.set_name("users");
  orbelproxy::Program& program = (*info.mutable_programs())[portal_v1::kPlatform];
  program.set_path(path);
  program.set_hash(hash);
  orbel_test::HttpClient client(orbel_test::SocketOwnedBy(owner).release(),
                                static_cast<uint16_t>(port));
  return orbel_test::GrpcWebCallOn(client, "/orbelproxy.portal_v1/RegisterOrbel",
                                   {info.SerializeAsString()}, {{"Origin", origin}});
}

class LocalUsersTest : public ::testing::Test {
 protected:
  explicit LocalUsersTest(std::map<std::string, std::optional<std::string>> env = {},
                          rlim_t open_files = 0)
      : daemon_([&] {
          env["QUOR_ORBEL_CACHE_DIR"] = cache_.path();
          env["TMPDIR"] = tmp_.path();
          return orbel_test::DaemonOptions{.env = env, .open_files = open_files};
        }()) {}

  void SetUp() override { ASSERT_FALSE(daemon_.WaitForAddress().empty()); }

  // The daemon's process (the bootstrap's child).
  pid_t DaemonPid() {
    std::vector<pid_t> children = ChildrenOf(daemon_.pid());
    return children.empty() ? -1 : children.front();
  }

  // One Info call to the app `hash` on a connection of `owner`.
  orbel_test::GrpcWebAnswer Info(uid_t owner, const std::string& hash,
                                 orbel_test::Fields extra = {}, const std::string& app = "users") {
    orbel_test::HttpClient client(orbel_test::SocketOwnedBy(owner).release(),
                                  static_cast<uint16_t>(daemon_.port()));
    orbel_test::Fields headers = {{"X-Orbel-App-Hash", hash}, {"X-Orbel-App-Name", app}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return orbel_test::GrpcWebCallOn(client, "/testorbel.Orbel/Info",
                                     {testorbel::InfoRequest().SerializeAsString()}, headers);
  }

  orbel_test::TempDir cache_ = orbel_test::OrbelTempDir();
  orbel_test::TempDir tmp_ = orbel_test::OrbelTempDir();
  orbel_test::DaemonProcess daemon_;
};

// An executable that a page's server offers: the test orbel under a hash of its own.
struct PageExecutable {
  orbel_test::TempDir dir = orbel_test::OrbelTempDir();
  std::string hash = orbel_test::InstallTestOrbel(dir.path(), "page");
  std::string bytes = orbel_test::ReadFile(dir / hash);
};

// ---- pages of this machine ----

struct PageCase {
  const char* name;
  uid_t server_owner;
  const char* host;  // how the page names this machine
  bool allowed;      // for a page opened by user A
};

class LocalPageTest : public LocalUsersTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(LocalPageTest, ALocalPageIsAllowedOnlyWhenItsServerIsTheCallersOrRoots) {
  const PageCase& c = GetParam();
  PageExecutable executable;
  orbel_test::StaticHttpServer server(orbel_test::SocketOwnedBy(c.server_owner).release());
  server.Serve("/orbel", {.body = executable.bytes});
  std::string origin = std::string("http://") + c.host + ":" + std::to_string(server.port());

  orbel_test::GrpcWebAnswer registered =
      Register(daemon_.port(), kUserA, origin, "/orbel", executable.hash);
  // A call with the page's origin to the app it registered (a page's call runs only what
  // its own site served).
  orbel_test::GrpcWebAnswer called = Info(kUserA, executable.hash, {{"Origin", origin}});
  if (c.allowed) {
    EXPECT_EQ(registered.grpc_status, 0) << registered.grpc_message;
    EXPECT_EQ(called.grpc_status, 0) << called.grpc_message;
    return;
  }
  for (const orbel_test::GrpcWebAnswer& answer : {registered, called}) {
    EXPECT_EQ(answer.grpc_status, 7) << answer.grpc_message;  // PERMISSION_DENIED
    EXPECT_THAT(answer.grpc_message, HasSubstr("\"" + origin + "\""));
    EXPECT_THAT(answer.grpc_message, HasSubstr("user " + std::to_string(c.server_owner)));
    EXPECT_THAT(answer.grpc_message, HasSubstr("QUOR_ORBEL_ALLOWED_ORIGINS"));
  }
  EXPECT_TRUE(server.requests().empty()) << "B's executable was downloaded for A";
  EXPECT_FALSE(quorutils::IsFileExist(cache_ / executable.hash));
}

INSTANTIATE_TEST_SUITE_P(Owners, LocalPageTest,
                         ::testing::Values(PageCase{"AnotherUsersPage", kUserB, "127.0.0.1", false},
                                           PageCase{"AnotherUsersPageAsLocalhost", kUserB,
                                                    "localhost", false},
                                           PageCase{"TheCallersOwnPage", kUserA, "127.0.0.1", true},
                                           PageCase{"RootsPage", 0, "localhost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An origin the setting names keeps meaning what it says, whoever serves it.
TEST(LocalPageSettingTest, AnOriginTheSettingNamesIsAllowedWhoeverServesIt) {
  PageExecutable executable;
  orbel_test::StaticHttpServer server(orbel_test::SocketOwnedBy(kUserB).release());
  server.Serve("/orbel", {.body = executable.bytes});
  orbel_test::TempDir cache = orbel_test::OrbelTempDir();
  orbel_test::DaemonProcess daemon({.env = {{"QUOR_ORBEL_CACHE_DIR", cache.path()},
                                            {"QUOR_ORBEL_ALLOWED_ORIGINS", server.origin()}}});
  ASSERT_FALSE(daemon.WaitForAddress().empty());
  orbel_test::GrpcWebAnswer answer =
      Register(daemon.port(), kUserA, server.origin(), "/orbel", executable.hash);
  EXPECT_EQ(answer.grpc_status, 0) << answer.grpc_message;
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- an orbel's port ----

// User B's listener on the port of A's new orbel, bound the moment the orbel's environment
// names its port: it speaks just enough HTTP/2 to pass for ready (its SETTINGS) and notes
// whether a call (a HEADERS frame) ever reaches it.
class Squatter {
 public:
  explicit Squatter(pid_t daemon) : daemon_(daemon), socket_(orbel_test::SocketOwnedBy(kUserB)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Squatter() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  bool saw_call() const { return saw_call_; }

 private:
  void Run() {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (!stop_ && port_ == 0 && Clock::now() < deadline) {
      for (pid_t child : ChildrenOf(daemon_)) {
        if (std::optional<std::string> port = EnvironmentValue(child, "QUOR_ORBEL_PORT")) {
          Listen(std::stoi(*port));
          break;
        }
      }
    }
    while (!stop_ && port_ != 0) Serve();
  }

  void Listen(int port) {
    int one = 1;
    setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(socket_.get(), 16) == 0) {
      timeval tick{0, 100000};
      setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      port_ = port;
    }
  }

  // One connection: the server's SETTINGS, then frames until it ends.
  void Serve() {
    orbel_test::UniqueFd connection(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    timeval tick{0, 100000};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    static const char kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    send(connection.get(), kSettings, sizeof kSettings, MSG_NOSIGNAL);
    std::string bytes;
    char buffer[4096];
    constexpr size_t kPreface = 24;
    while (!stop_) {
      ssize_t n = recv(connection.get(), buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
      for (size_t at = kPreface; at + 9 <= bytes.size();) {
        size_t length = (static_cast<uint8_t>(bytes[at]) << 16) |
                        (static_cast<uint8_t>(bytes[at + 1]) << 8) |
                        static_cast<uint8_t>(bytes[at + 2]);
        if (bytes[at + 3] == 1) {  // HEADERS: a call, with the launch's token in it
          saw_call_ = true;
          return;
        }
        at += 9 + length;
      }
    }
  }

  const pid_t daemon_;
  orbel_test::UniqueFd socket_;
  std::atomic<int> port_{0};
  std::atomic<bool> saw_call_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PortTakeoverTest : public LocalUsersTest,
                         public ::testing::WithParamInterface<const char*> {};

// "never-listen": B's listener is simply there while A's orbel runs without listening;
// "": B races A's orbel for its port right after the start.
TEST_P(PortTakeoverTest, AnotherUsersListenerOnTheOrbelsPortNeverGetsItsCalls) {
  std::string hash = orbel_test::InstallTestOrbel(cache_.path(), GetParam());
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  Squatter squatter(daemon);
  orbel_test::GrpcWebAnswer answer = Info(kUserA, hash, {{"grpc-timeout", "15S"}});
  ASSERT_NE(squatter.port(), 0) << "B never listened on the orbel's port";
  EXPECT_FALSE(squatter.saw_call()) << "A's call reached B's listener";
  if (answer.grpc_status == 0) {
    testorbel::InfoReply reply;
    ASSERT_EQ(answer.messages.size(), 1u);
    ASSERT_TRUE(reply.ParseFromString(answer.messages[0]));
    EXPECT_EQ(reply.uid(), kUserA);
    return;
  }
  // B won the port: the launch ends naming the port and its owner, in the answer and the log.
  std::string named = "port " + std::to_string(squatter.port()) +
                      " is held by a listener of user " + std::to_string(kUserB);
  if (std::string(GetParam()) == "never-listen" ||
      answer.grpc_message.find("before it served") == std::string::npos) {
    EXPECT_THAT(answer.grpc_message, HasSubstr(named));
    EXPECT_TRUE(daemon_.WaitForLine(orbel_test::Stream::kStderr, named).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, PortTakeoverTest, ::testing::Values("never-listen", ""));

// ---- launches ----

// Six first calls of A's to orbels that never listen (each dial waits its whole 5 s): B's
// first call to a good app is answered while they all still wait.
TEST_F(LocalUsersTest, MuteOrbelsNeverHoldUpAnotherAppsFirstCall) {
  std::string mute = orbel_test::InstallTestOrbel(cache_.path(), "never-listen");
  std::string good = orbel_test::InstallTestOrbel(cache_.path());
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  constexpr int kMute = 6;
  std::vector<std::future<orbel_test::GrpcWebAnswer>> waiting;
  for (int i = 0; i < kMute; ++i) {
    waiting.push_back(std::async(
        std::launch::async, [&, i] { return Info(kUserA, mute, {}, "mute" + std::to_string(i)); }));
  }
  // At least one mute orbel is running, its dial under way, before B calls.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(4);
  while (ChildrenOf(daemon).empty() && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(ChildrenOf(daemon).empty());
  orbel_test::GrpcWebAnswer answer = Info(kUserB, good);
  EXPECT_EQ(answer.grpc_status, 0) << answer.grpc_message;
  for (auto& call : waiting) {
    EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "B's call waited for a mute orbel's dial";
  }
  for (auto& call : waiting) EXPECT_NE(call.get().grpc_status, 0);
}

// ---- connections ----

// `count` connections to the daemon on `port`, made and held by a child process running as
// `uid`, which then reports how many the daemon answered with `refusal` and closed, within
// `settle` of the last one. They stay open until the object is destroyed.
class ConnectionFlood {
 public:
  ConnectionFlood(uid_t uid, int port, int count, const std::string& refusal,
                  std::chrono::milliseconds settle) {
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    rlimit files{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls here: the test process has other threads.
      close(report[0]);
      close(release[1]);
      if (setrlimit(RLIMIT_NOFILE, &files) != 0 || syscall(SYS_setgroups, 0, nullptr) != 0 ||
          syscall(SYS_setgid, uid) != 0 || syscall(SYS_setuid, uid) != 0) {
        _exit(1);
      }
      Run(port, count, refusal.c_str(), static_cast<int>(settle.count()), report[1]);
      char byte;
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    release_ = release[1];
    int counts[2] = {-1, -1};
    if (read(report[0], counts, sizeof counts) == sizeof counts) {
      connected_ = counts[0];
      refused_ = counts[1];
    }
    close(report[0]);
  }
  ~ConnectionFlood() {
    close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int connected() const { return connected_; }
  int refused() const { return refused_; }

 private:
  static void Run(int port, int count, const char* refusal, int settle_ms, int report) {
    static pollfd watched[8192];
    int counts[2] = {0, 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int n = 0;
    for (; n < count && n < 8192; ++n) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      watched[n] = {fd, POLLIN, 0};
    }
    counts[0] = n;
    // Refused connections are answered and closed; admitted ones stay silent.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int left = settle_ms - static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                                              (now.tv_nsec - start.tv_nsec) / 1000000);
      if (left <= 0 || poll(watched, static_cast<nfds_t>(n), left) <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (watched[i].fd < 0 || watched[i].revents == 0) continue;
        char answer[512] = {};
        ssize_t got = recv(watched[i].fd, answer, sizeof answer - 1, 0);
        if (got > 0 && strstr(answer, refusal) != nullptr) ++counts[1];
        close(watched[i].fd);
        watched[i].fd = -1;
      }
    }
    (void)!write(report, counts, sizeof counts);
  }

  pid_t pid_ = -1;
  int release_ = -1;
  int connected_ = -1;
  int refused_ = -1;
};

// A daemon of 2048 descriptors, as a small machine's: the defaults leave 1024 of them to
// connections, 512 to one user.
class ConnectionLimitTest : public LocalUsersTest {
 protected:
  ConnectionLimitTest() : LocalUsersTest({}, 2048) {}
};

TEST_F(ConnectionLimitTest, AFloodOfOneUsersConnectionsLeavesAnotherUsersCallsAlone) {
  if (orbel_test::UnderEmulator()) {
    // Each accepted connection's owner is then read from /proc/net/tcp, which with
    // thousands of sockets open takes longer under the emulator than the flood's bounds.
    GTEST_SKIP() << orbel_test::kEmulatorHasNoSockDiag;
  }
  std::string hash = orbel_test::InstallTestOrbel(cache_.path());
  ConnectionFlood flood(kUserB, daemon_.port(), 3000, "too many connections for user 60002",
                        std::chrono::seconds(2));
  ASSERT_EQ(flood.connected(), 3000);
  EXPECT_EQ(flood.refused(), 3000 - 512);
  // A's calls, while B holds all it may.
  for (int i = 0; i < 3; ++i) {
    orbel_test::GrpcWebAnswer answer = Info(kUserA, hash);
    EXPECT_EQ(answer.grpc_status, 0) << answer.grpc_message;
  }
  EXPECT_TRUE(daemon_
                  .WaitForLine(orbel_test::Stream::kStderr,
                               "too many connections for user 60002: 512 of "
                               "QUOR_ORBEL_MAX_CONNECTIONS_PER_USER=512 open")
                  .has_value());
}

class ConnectionTimeTest : public LocalUsersTest {
 protected:
  ConnectionTimeTest()
      : LocalUsersTest({{"QUOR_ORBEL_HEADER_TIMEOUT_S", "1"}, {"QUOR_ORBEL_IDLE_TIMEOUT_S", "1"}}) {
  }
};

TEST_F(ConnectionTimeTest, AHeaderBlockThatNeverEndsAndAnIdleConnectionAreClosed) {
  // A header byte now and then, never the end of the block.
  orbel_test::HttpClient slow(orbel_test::SocketOwnedBy(kUserB).release(),
                              static_cast<uint16_t>(daemon_.port()));
  ASSERT_TRUE(slow.SendRaw("POST /a HTTP/1.1\r\nHost: x\r\n").ok());
  const Clock::time_point started = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - started < std::chrono::seconds(5)) {
    closed = slow.WaitForClose(std::chrono::milliseconds(300));
    if (!closed) (void)slow.SendRaw("X");
  }
  EXPECT_TRUE(closed) << "a header block kept going for 5 s";
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));

  // A keep-alive connection after its answer.
  orbel_test::HttpClient idle(orbel_test::SocketOwnedBy(kUserB).release(),
                              static_cast<uint16_t>(daemon_.port()));
  absl::StatusOr<orbel_test::HttpResponse> answer = idle.RoundTrip("GET", "/", {});
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_TRUE(idle.WaitForClose(std::chrono::seconds(5)));
}

// The daemon out of descriptors (its limit lowered to 64 while it runs) while another
// user holds hundreds of connections: once they go, it accepts again.
TEST_F(LocalUsersTest, AcceptingComesBackAfterTheDescriptorsRanOut) {
  if (orbel_test::UnderEmulator()) {
    GTEST_SKIP() << "qemu-user keeps descriptors of its own within the program's limit, so a "
                    "daemon held to 64 never fills them the way the test counts";
  }
  std::string hash = orbel_test::InstallTestOrbel(cache_.path());
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  rlimit low{64, 64};
  ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &low, nullptr), 0);
  {
    ConnectionFlood flood(kUserB, daemon_.port(), 300, "never", std::chrono::milliseconds(500));
    ASSERT_EQ(flood.connected(), 300);
    EXPECT_GE(orbel_test::DirectoryEntries("/proc/" + std::to_string(daemon) + "/fd").size(), 60u)
        << "the daemon never ran out of descriptors";
  }
  const Clock::time_point released = Clock::now();
  orbel_test::GrpcWebAnswer answer;
  while (Clock::now() - released < std::chrono::seconds(10)) {
    answer = Info(kUserA, hash, {{"grpc-timeout", "5S"}});
    if (answer.grpc_status == 0) break;
  }
  EXPECT_EQ(answer.grpc_status, 0) << answer.grpc_message;
}

}  // namespace

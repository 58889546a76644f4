#include "portal_v1/launch.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "absl/strings/str_cat.h"
#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "portal_v1/dial.h"
#include "portal_v1/orbel_listener.h"
#include "portal_v1/proxy_linux.h"
#include "portal_v1/registry.h"
#include "portal_v1/util.h"
#include "quorutils/file.h"
#include "relay/orbel_link.h"
#include "test_orbel.grpc.pb.h"
#include "tests/support/emulation.h"

namespace portal_v1 {
namespace {

using ::orbel_test::ScopedEnv;
using ::orbel_test::StdoutCapture;
using ::orbel_test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Creating a channel does not wait for a connection, so an address nobody serves shows up as a
// failed call later, not here.
std::shared_ptr<grpc::Channel> Connect(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

TEST(OrbelEnvironmentTest, Table) {
  struct Case {
    // Held without the closing null pointer, which the loop below adds.
    std::vector<const char*> daemon;
    std::vector<std::string> orbel;
    OrbelEnvironmentExtras extras = {};
  };
  const std::string notice = "QUOR_FERRIN_ORBEL_PORT=Please Use $QUOR_ORBEL_PORT instead";
  OrbelEnvironmentExtras nobody;
  // Another user with a known account: the account variables are rewritten to that account's
  // values.
  nobody.other_user = true;
  nobody.user = OrbelUser{"nobody", "/nonexistent"};
  OrbelEnvironmentExtras unknown;
  // Another user without a known account: HOME, USER and LOGNAME are dropped, so that the daemon's
  // own values are not passed on.
  unknown.other_user = true;
  OrbelEnvironmentExtras token;
  token.token = "fresh";
  // Order matters in each expected list. A replaced variable keeps its place and a new one goes to
  // the end: a daemon with A=1, QUOR_ORBEL_PORT=1, B=2 gives A=1, QUOR_ORBEL_PORT=4000, B=2 and
  // then the notice. Of two entries with one name, the later value takes the earlier place, so
  // A=1, B=2, A=3 gives A=3, B=2. A name ends at its first equals sign, and a bare "A" counts as
  // the name A. Dropping goes by whole names, which is why QUOR_ORBELX stays.
  const std::vector<Case> cases = {
      {{}, {"QUOR_ORBEL_PORT=4000", notice}},
      {{"A=1", "B=2"}, {"A=1", "B=2", "QUOR_ORBEL_PORT=4000", notice}},
      {{"A=1", "QUOR_ORBEL_PORT=1", "B=2"}, {"A=1", "QUOR_ORBEL_PORT=4000", "B=2", notice}},
      {{"QUOR_FERRIN_ORBEL_PORT=x", "A=1"}, {notice, "A=1", "QUOR_ORBEL_PORT=4000"}},
      {{"A=1", "B=2", "A=3"}, {"A=3", "B=2", "QUOR_ORBEL_PORT=4000", notice}},
      {{"A=1=2", "A"}, {"A", "QUOR_ORBEL_PORT=4000", notice}},
      // The daemon's own settings stay with it.
      {{"QUOR_ORBEL_BOOTSTRAP_ADDR=127.0.0.1:1", "A=1", "QUOR_ORBEL_CACHE_DIR=/c",
        "QUOR_ORBEL_BOOTSTRAP_HASH=h", "QUOR_ORBELX=1"},
       {"A=1", "QUOR_ORBELX=1", "QUOR_ORBEL_PORT=4000", notice}},
      // Another user's account replaces the daemon's, in place.
      {{"HOME=/root", "A=1", "LOGNAME=root"},
       {"HOME=/nonexistent", "A=1", "LOGNAME=nobody", "QUOR_ORBEL_PORT=4000", notice,
        "USER=nobody"},
       nobody},
      {{"HOME=/root", "USER=root", "A=1", "LOGNAME=root"},
       {"A=1", "QUOR_ORBEL_PORT=4000", notice},
       unknown},
      // The launch's token, in place of one the daemon's environment may hold.
      {{"QUOR_ORBEL_TOKEN=old", "A=1"},
       {"QUOR_ORBEL_TOKEN=fresh", "A=1", "QUOR_ORBEL_PORT=4000", notice},
       token},
      {{"QUOR_ORBEL_TOKEN=old", "A=1"}, {"A=1", "QUOR_ORBEL_PORT=4000", notice}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> environment = c.daemon;
    // The function takes an array in the form of environ, whose end is marked by a null pointer.
    environment.push_back(nullptr);
    EXPECT_EQ(OrbelEnvironment(environment.data(), 4000, c.extras), c.orbel);
  }
}

TEST(OrbelTokenTest, FreshEveryTime) {
  std::string first = NewOrbelToken();
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(NewOrbelToken(), first);
}

TEST(HashTest, ValidHashesAndCachePaths) {
  // A valid hash is exactly 32 hex digits of either case. The refused ones have 31 digits, 33
  // digits, a "g", and a path that is 32 characters long, so that its length alone cannot rule it
  // out.
  EXPECT_TRUE(IsValidHash("0123456789abcdef0123456789ABCDEF"));
  EXPECT_FALSE(IsValidHash("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(IsValidHash("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(IsValidHash("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(IsValidHash("../456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(IsValidHash(""));
  // Both calls must give the same object, not merely equal ones.
  EXPECT_EQ(&InvalidHashValue(), &InvalidHashValue());
  EXPECT_EQ(InvalidHashValue().message(), "Invalid Hash Value");
  EXPECT_EQ(whereToSaveOrbelProxy("/var/cache/orbel/Orbels", "0123456789abcdef0123456789abcdef"),
            "/var/cache/orbel/Orbels/0123456789abcdef0123456789abcdef");
}

// The launch's side of a dial: what it gives when the wait cannot go on. Its deadline's text
// is held by AnOrbelThatNeverListensFailsTheDialAndKeepsRunning; the wait itself by the
// relay's readiness tests.
TEST(DialTest, AnAbandonsReasonAndABadAddressComeBackAsTheyAre) {
  struct Case {
    const char* address;
    std::optional<absl::Status> reason;  // what the abandon gives at its first look
    absl::Status want;
  };
  // Nothing listens on port 1, and the abandon gives its reason before the deadline could.
  const std::vector<Case> cases = {
      {"127.0.0.1:1", absl::UnknownError("the orbel exited with status 3"),
       absl::UnknownError("the orbel exited with status 3")},
      {"127.0.0.1:1", absl::DeadlineExceededError("the orbel's own"),
       absl::DeadlineExceededError("the orbel's own")},
      {"localhost:80", std::nullopt,
       absl::InvalidArgumentError("not an IPv4 address and port: localhost:80")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.ToString());
    auto started = Clock::now();
    absl::Status dialled =
        dialBackendOrFail(c.address, [&c]() -> std::optional<absl::Status> { return c.reason; });
    auto elapsed = Clock::now() - started;
    EXPECT_EQ(dialled, c.want);
    EXPECT_GE(elapsed, kDialPause);
    EXPECT_LT(elapsed, std::chrono::seconds(2));
  }
}

// Gives each test a cache directory of its own, with the launch settings already pointing at it.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() { settings_.cache_dir = cache_.path(); }

  AppMeta Meta(const std::string& hash, uint32_t uid) const {
    AppMeta meta;
    meta.AppName = "launch-test";
    meta.AppHash = hash;
    meta.UID = uid;
    return meta;
  }

  // An exit callback that fulfils a future.
  struct ExitWatch {
    // Shared because std::function needs a callable that can be copied, which a promise cannot be.
    // It must also stay declared before the future, whose initializer reads it.
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = promise->get_future().share();
    std::function<void()> callback() const {
      // Holds its own reference to the promise, so it may run after the ExitWatch is gone. A
      // second run would throw, since a promise can be kept once.
      return [promise = promise] { promise->set_value(); };
    }
    bool WaitFor(std::chrono::milliseconds timeout) const {
      // A timeout of zero just asks whether the exit has been reported yet.
      return ended.wait_for(timeout) == std::future_status::ready;
    }
  };

  static testorbel::InfoReply Info(const std::string& address) {
    auto stub = testorbel::Orbel::NewStub(Connect(address));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    testorbel::InfoReply reply;
    grpc::Status status = stub->Info(&context, testorbel::InfoRequest(), &reply);
    // A fatal assertion cannot be used in a function that returns a value, so a failed call is
    // recorded here and the caller goes on with an empty reply.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  static void AskToExit(const std::string& address) {
    auto stub = testorbel::Orbel::NewStub(Connect(address));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = stub->Chat(&context);
    testorbel::ChatRequest request;
    request.set_exit(true);
    stream->Write(request);
    testorbel::ChatReply reply;
    // Reads until the orbel ends the stream, the connection breaks or the deadline passes. The
    // final status is ignored because the process is on its way out.
    while (stream->Read(&reply)) {
    }
    (void)stream->Finish();
  }

  TempDir cache_ = orbel_test::OrbelTempDir();
  LaunchSettings settings_;
};

TEST_F(LaunchTest, RunsAsTheCallerWithTheOrbelEnvironmentAndNoOtherDescriptors) {
  std::string hash = orbel_test::InstallTestOrbel(cache_.path());
  ScopedEnv stale_port("QUOR_ORBEL_PORT", "1");

  ExitWatch exit;
  auto started = Clock::now();
  absl::StatusOr<std::string> address =
      LaunchOrbel(Meta(hash, orbel_test::kNobody), settings_, exit.callback());
  ASSERT_TRUE(address.ok()) << address.status();
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(20));
  testorbel::InfoReply info = Info(*address);
  EXPECT_EQ(info.uid(), orbel_test::kNobody);
  EXPECT_EQ(info.euid(), orbel_test::kNobody);
  EXPECT_EQ(info.gid(), orbel_test::kNobody);
  EXPECT_EQ(info.egid(), orbel_test::kNobody);
  EXPECT_THAT(info.groups(), ::testing::IsEmpty());
  EXPECT_THAT(info.fds(), ::testing::UnorderedElementsAre(0, 1, 2));

  // The daemon's environment in its order less its own settings, the port replaced in
  // place, then the notice, with the account of the user it runs as.
  int port = 0;
  for (const std::string& entry : info.env()) {
    if (entry.rfind("QUOR_ORBEL_PORT=", 0) == 0) port = std::stoi(entry.substr(16));
  }
  EXPECT_GT(port, 1);
  OrbelEnvironmentExtras nobody;
  nobody.other_user = true;
  nobody.user = LookUpUser(orbel_test::kNobody);
  // (qemu-user hands a program its environment in reverse order.)
  if (orbel_test::UnderEmulator()) {
    EXPECT_THAT(info.env(),
                ::testing::UnorderedElementsAreArray(OrbelEnvironment(environ, port, nobody)));
  } else {
    EXPECT_EQ(std::vector<std::string>(info.env().begin(), info.env().end()),
              OrbelEnvironment(environ, port, nobody));
  }
  ASSERT_TRUE(LookUpUser(orbel_test::kNobody).has_value());
  EXPECT_THAT(info.env(), ::testing::Contains("HOME=" + LookUpUser(orbel_test::kNobody)->home));

  EXPECT_FALSE(exit.WaitFor(std::chrono::milliseconds(0)));
  AskToExit(*address);
  EXPECT_TRUE(exit.WaitFor(std::chrono::seconds(10)));
}

TEST_F(LaunchTest, RootOnlyForListedHashesUnlessTheCallerIsRoot) {
  std::string hash = orbel_test::InstallTestOrbel(cache_.path());
  AppMeta meta = Meta(hash, orbel_test::kNobody);
  meta.Permissions = {{"root", ""}};
  meta.root = true;
  absl::StatusOr<std::string> refused = LaunchOrbel(meta, settings_, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_THAT(std::string(refused.status().message()), HasSubstr(hash));

  // The list names the bytes by SHA-256: the MD5 name, or the digest of other bytes under
  // that name, gives no right.
  const std::string path = cache_.path() + "/" + hash;
  absl::StatusOr<std::string> sha256 = FileSHA256(path);
  ASSERT_TRUE(sha256.ok()) << sha256.status();
  settings_.root_hashes = {hash};
  EXPECT_EQ(LaunchOrbel(meta, settings_, nullptr).status().code(),
            absl::StatusCode::kPermissionDenied);
  settings_.root_hashes = {std::string(64, 'f'), *sha256};
  {
    std::string twin = path + ".twin";
    ASSERT_EQ(rename(path.c_str(), twin.c_str()), 0);
    { std::ofstream(path) << "#!/bin/sh\nexit 0\n"; }
    chmod(path.c_str(), 0755);
    absl::StatusOr<std::string> other = LaunchOrbel(meta, settings_, nullptr);
    EXPECT_EQ(other.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_THAT(std::string(other.status().message()), HasSubstr("SHA-256"));
    ASSERT_EQ(rename(twin.c_str(), path.c_str()), 0);
  }
  ExitWatch exit;
  absl::StatusOr<std::string> address = LaunchOrbel(meta, settings_, exit.callback());
  ASSERT_TRUE(address.ok()) << address.status();
  testorbel::InfoReply info = Info(*address);
  EXPECT_EQ(info.uid(), 0u);
  EXPECT_EQ(info.gid(), 0u);
  AskToExit(*address);
  EXPECT_TRUE(exit.WaitFor(std::chrono::seconds(10)));
}

TEST_F(LaunchTest, BadHashesAndMissingOrUnrunnableFilesFailAtOnce) {
  for (const char* hash : {"short", "0123456789abcdef0123456789abcdeg", "../../../../bin/sh"}) {
    absl::StatusOr<std::string> result = LaunchOrbel(Meta(hash, 0), settings_, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status(), InvalidHashValue());
  }

  if (orbel_test::UnderEmulator()) GTEST_SKIP() << orbel_test::kEmulatorLosesExecErrors;
  const std::string not_runnable = "00000000000000000000000000000001";
  {
    std::ofstream file(cache_.path() + "/" + not_runnable);
    file << "#!/bin/sh\n";
  }
  chmod((cache_.path() + "/" + not_runnable).c_str(), 0644);
  for (const auto& [hash, error] : std::vector<std::pair<std::string, std::string>>{
           {"0123456789abcdef0123456789abcdef", "No such file or directory"},
           {not_runnable, "Permission denied"}}) {
    SCOPED_TRACE(hash);
    ExitWatch exit;
    auto started = Clock::now();
    absl::StatusOr<std::string> result =
        LaunchOrbel(Meta(hash, orbel_test::kNobody), settings_, exit.callback());
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(std::string(result.status().message()), HasSubstr(error));
    EXPECT_THAT(std::string(result.status().message()), HasSubstr(cache_.path() + "/" + hash));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    // No process and no waiter remain, so nothing ever reports an exit.
    EXPECT_FALSE(exit.WaitFor(std::chrono::milliseconds(200)));
  }
}

// The dial's connection is handed on with the orbel's own socket at its far end; dropped,
// it ends, at the orbel's end too.
TEST_F(LaunchTest, TheDialsConnectionIsHandedOnWithTheOrbelAtItsFarEnd) {
  std::string hash = orbel_test::InstallTestOrbel(cache_.path());
  ExitWatch exit;
  absl::StatusOr<StartedOrbel> started =
      StartOrbel(Meta(hash, orbel_test::kNobody), settings_, exit.callback());
  ASSERT_TRUE(started.ok()) << started.status();
  std::optional<relay::ReadyConnection> ready;
  absl::StatusOr<std::string> address = AwaitOrbel(*started, &ready);
  ASSERT_TRUE(address.ok()) << address.status();
  ASSERT_TRUE(ready.has_value());
  const int ready_port = ready->local_port();
  auto alive = [] { return false; };
  EXPECT_TRUE(OrbelHoldsConnection(started->port, ready_port, started->pid, alive));
  ready.reset();
  auto give_up = Clock::now() + std::chrono::seconds(10);
  while (OrbelHoldsConnection(started->port, ready_port, started->pid, alive) &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(OrbelHoldsConnection(started->port, ready_port, started->pid, alive));
  EXPECT_EQ(Info(*address).pid(), started->pid);
  AskToExit(*address);
  EXPECT_TRUE(exit.WaitFor(std::chrono::seconds(10)));
}

TEST_F(LaunchTest, AnOrbelThatNeverListensFailsTheDialAndKeepsRunning) {
  TempDir tmp = orbel_test::OrbelTempDir();
  ScopedEnv env("TMPDIR", tmp.path());
  std::string hash = orbel_test::InstallTestOrbel(cache_.path(), "never-listen");
  AppMeta meta = Meta(hash, orbel_test::kNobody);
  meta.Permissions = {{"debug", "1"}};
  meta.debugOut = "1";
  ExitWatch exit;
  auto started = Clock::now();
  absl::StatusOr<std::string> result;
  std::string errors;
  {
    StdoutCapture capture;
    testing::internal::CaptureStderr();
    result = LaunchOrbel(meta, settings_, exit.callback());
    errors = testing::internal::GetCapturedStderr();
  }
  auto elapsed = Clock::now() - started;
  EXPECT_EQ(result.status(), absl::UnknownError("context deadline exceeded"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(7));

  // Both output streams went to the debug file; it names the process.
  std::ifstream in(tmp.path() + "/orbel.debug/65534/launch-test.log");
  std::stringstream text;
  text << in.rdbuf();
  int pid = 0;
  ASSERT_EQ(std::sscanf(text.str().c_str(), "test orbel %d on standard output", &pid), 1)
      << text.str();
  EXPECT_THAT(text.str(), HasSubstr("test orbel " + std::to_string(pid) + " on standard error"));
  // The daemon's log names the orbel, the port it was given and the variable.
  EXPECT_THAT(errors, ::testing::MatchesRegex(
                          "OrbelProxy: orbel \"" + hash + "\" \\(app \"launch-test\", pid " +
                          std::to_string(pid) +
                          ", user 65534\\(65534\\)\\) never listened on 127\\.0\\.0\\.1:[0-9]+ "
                          "within 5 s: an orbel must serve gRPC on 127\\.0\\.0\\.1 at the port the "
                          "daemon gives it in QUOR_ORBEL_PORT\n"));
  std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
  std::string variable, given;
  while (std::getline(environ_file, variable, '\0')) {
    if (variable.starts_with("QUOR_ORBEL_PORT=")) given = variable.substr(16);
  }
  ASSERT_FALSE(given.empty());
  EXPECT_THAT(errors, HasSubstr("never listened on 127.0.0.1:" + given + " within"));
  EXPECT_FALSE(exit.WaitFor(std::chrono::milliseconds(0)));
  ASSERT_EQ(kill(pid, 0), 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(exit.WaitFor(std::chrono::seconds(10)));
}

// The threads of this process whose name is `name`.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// The name a thread has when nobody named it: the program's.
std::string ProgramThreadName() {
  std::ifstream comm("/proc/self/comm");
  std::string line;
  std::getline(comm, line);
  return line;
}

// Whether this process holds a descriptor open on `path`.
bool HoldsOpen(const std::string& path) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
  }
  return false;
}

TEST_F(LaunchTest, RunningOrbelsCostNoThreads) {
  std::string hash = orbel_test::InstallTestOrbel(cache_.path());
  const std::string unnamed = ProgramThreadName();
  constexpr int kOrbels = 6;
  std::vector<std::string> addresses;
  std::vector<ExitWatch> exits(kOrbels);
  // The first launch starts whatever a launch needs once (the launcher's thread, gRPC's).
  for (int i = 0; i < kOrbels; ++i) {
    AppMeta meta = Meta(hash, orbel_test::kNobody);
    meta.AppName = "threads-" + std::to_string(i);
    absl::StatusOr<std::string> address = LaunchOrbel(meta, settings_, exits[i].callback());
    ASSERT_TRUE(address.ok()) << address.status();
    addresses.push_back(*address);
  }
  const int with_all = ThreadsNamed(unnamed);
  // One thread forks every orbel and watches every end.
  EXPECT_EQ(ThreadsNamed("orbel-launcher"), 1);

  for (int i = 1; i < kOrbels; ++i) {
    AskToExit(addresses[i]);
    ASSERT_TRUE(exits[i].WaitFor(std::chrono::seconds(10)));
  }
  // The same threads with one orbel running as with all of them.
  EXPECT_EQ(ThreadsNamed(unnamed), with_all);
  EXPECT_EQ(ThreadsNamed("orbel-launcher"), 1);
  AskToExit(addresses[0]);
  EXPECT_TRUE(exits[0].WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(ThreadsNamed(unnamed), with_all);
}

// However an orbel ends, its end is seen: the debug file is closed before the exit
// callback runs, and the callback removes the instance from the registry; a start that is
// refused closes the debug file before the error returns and calls nothing.
TEST_F(LaunchTest, EveryEndIsSeenWithTheDebugFileClosedAndTheEntryGone) {
  enum class End { kExitsAtOnce, kAskedToExit, kKilled, kExecRefused };
  struct Case {
    std::string name;
    End end;
  };
  const std::string not_runnable = "00000000000000000000000000000002";
  {
    std::ofstream file(cache_.path() + "/" + not_runnable);
    file << "#!/bin/sh\n";
  }
  chmod((cache_.path() + "/" + not_runnable).c_str(), 0644);
  const std::string runs = orbel_test::InstallTestOrbel(cache_.path());
  const std::string exits_at_once = orbel_test::InstallTestOrbel(cache_.path(), "exit");
  TempDir tmp = orbel_test::OrbelTempDir();
  ScopedEnv env("TMPDIR", tmp.path());

  for (const Case& c : std::vector<Case>{{"exits-at-once", End::kExitsAtOnce},
                                         {"asked-to-exit", End::kAskedToExit},
                                         {"killed", End::kKilled},
                                         {"exec-refused", End::kExecRefused}}) {
    SCOPED_TRACE(c.name);
    // The last case: the others have run.
    if (c.end == End::kExecRefused && orbel_test::UnderEmulator()) {
      GTEST_SKIP() << orbel_test::kEmulatorLosesExecErrors;
    }
    const std::string hash = c.end == End::kExitsAtOnce   ? exits_at_once
                             : c.end == End::kExecRefused ? not_runnable
                                                          : runs;
    AppMeta meta = Meta(hash, orbel_test::kNobody);
    meta.AppName = c.name;
    meta.Permissions = {{"debug", "1"}};
    meta.debugOut = "1";
    const std::string debug_file = tmp.path() + "/orbel.debug/65534/" + c.name + ".log";

    InstanceRegistry registry;
    InstanceRegistry::Launch launch = registry.Prepare(meta.UUID(), meta.UID);
    // What the callback saw when it ran.
    auto seen = std::make_shared<std::promise<std::pair<bool, bool>>>();
    std::future<std::pair<bool, bool>> at_exit = seen->get_future();
    auto on_exit = [seen, &registry, &debug_file, &meta, remove = launch.on_exit] {
      bool file_open = HoldsOpen(debug_file);
      remove();
      seen->set_value({file_open, registry.Find(meta.UUID()).has_value()});
    };
    absl::StatusOr<std::string> address;
    {
      StdoutCapture capture;
      address = LaunchOrbel(meta, settings_, on_exit,
                            [&](std::function<bool(int)> signal, std::string description, pid_t) {
                              registry.Started(launch, std::move(signal), std::move(description));
                            });
    }
    if (c.end == End::kExecRefused) {
      ASSERT_FALSE(address.ok());
      EXPECT_THAT(std::string(address.status().message()), HasSubstr("Permission denied"));
      EXPECT_FALSE(HoldsOpen(debug_file));
      registry.Forget(launch);
      EXPECT_EQ(at_exit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    } else {
      if (c.end == End::kExitsAtOnce) {
        ASSERT_FALSE(address.ok());
        EXPECT_THAT(std::string(address.status().message()), HasSubstr("exited with status 3"));
        registry.Forget(launch);
      } else {
        ASSERT_TRUE(address.ok()) << address.status();
        ASSERT_TRUE(
            registry.Store(launch, std::make_shared<relay::OrbelLink>(*address)).has_value());
        EXPECT_TRUE(registry.Find(meta.UUID()).has_value());
        if (c.end == End::kAskedToExit) {
          AskToExit(*address);
        } else {
          ASSERT_EQ(kill(Info(*address).pid(), SIGKILL), 0);
        }
      }
      ASSERT_EQ(at_exit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      auto [file_open, entry_found] = at_exit.get();
      EXPECT_FALSE(file_open);
      EXPECT_FALSE(entry_found);
    }
    EXPECT_EQ(registry.size(), 0u);
    // Nothing of the user's is known any more: making room for one stops nothing.
    EXPECT_TRUE(registry.MakeRoom(
        meta.UID, 1, std::chrono::milliseconds(0),
        [](const std::string& description) { ADD_FAILURE() << "stopped " << description; }));
  }
}

// Run in a process of its own by the test below: launches an orbel, reports its pid and its
// parent's on descriptor 3 and waits to be killed.
TEST(DeathSignalHelper, LaunchAndWait) {
  const char* cache = getenv("RELAY_TEST_DEATH_HELPER_CACHE");
  if (cache == nullptr) GTEST_SKIP() << "helper of DeathSignalTest";
  AppMeta meta;
  meta.AppName = "death";
  meta.AppHash = getenv("RELAY_TEST_DEATH_HELPER_HASH");
  meta.UID = orbel_test::kNobody;
  absl::StatusOr<std::string> address = LaunchOrbel(meta, LaunchSettings{cache, {}}, nullptr);
  if (!address.ok()) _exit(1);
  testorbel::InfoReply info;
  {
    auto stub = testorbel::Orbel::NewStub(Connect(*address));
    grpc::ClientContext context;
    if (!stub->Info(&context, testorbel::InfoRequest(), &info).ok()) _exit(1);
  }
  dprintf(3, "%d %d\n", info.pid(), info.ppid());
  for (;;) pause();
}

TEST_F(LaunchTest, KillingTheDaemonEndsItsOrbels) {
  std::string hash = orbel_test::InstallTestOrbel(cache_.path());
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::string cache_variable = "RELAY_TEST_DEATH_HELPER_CACHE=" + cache_.path();
  std::string hash_variable = "RELAY_TEST_DEATH_HELPER_HASH=" + hash;
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=DeathSignalHelper.LaunchAndWait";
  char* argv[] = {self, filter, nullptr};
  char* envp[] = {cache_variable.data(), hash_variable.data(), nullptr};
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    dup2(report[1], 3);
    execve(self, argv, envp);
    _exit(127);
  }
  close(report[1]);
  char buffer[32] = {};
  ssize_t n = read(report[0], buffer, sizeof buffer - 1);
  close(report[0]);
  ASSERT_GT(n, 0);
  pid_t orbel = 0;
  pid_t orbel_parent = 0;
  ASSERT_EQ(std::sscanf(buffer, "%d %d", &orbel, &orbel_parent), 2) << buffer;
  ASSERT_GT(orbel, 0);
  // The orbel is the launching process's own child, so its end shows the death signal.
  EXPECT_EQ(orbel_parent, helper);
  int orbel_fd = static_cast<int>(syscall(SYS_pidfd_open, orbel, 0));
  ASSERT_GE(orbel_fd, 0);

  ASSERT_EQ(kill(helper, SIGKILL), 0);
  int status;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  pollfd ended{orbel_fd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 10000), 1) << "the orbel outlived the daemon";
  close(orbel_fd);
}

}  // namespace
}  // namespace portal_v1

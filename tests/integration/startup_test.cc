// The daemon's start-up through the dev bootstrap: refusing to run without a bootstrap,
// the announcement it sends, and serving only once the bootstrap has accepted it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "daemon_process.h"
#include "portal_v1/platform.h"
#include "tests/support/http/grpc_web_client.h"

namespace orbel_test {
namespace {

// The refusal cases wait for this text on standard error and the double-zero case counts it there,
// so it has to match the daemon's message byte for byte.
constexpr char kNotFromBootstrap[] = "仅供orbel.bootstrap调用。";

// Parses everything from the first '{' of the line to its end, so the announcement has to be JSON
// on one line. If the line never comes the result is a JSON null; callers check is_object() before
// they index into it.
nlohmann::json AttachProxyInfo(DaemonProcess& daemon) {
  std::optional<std::string> line = daemon.WaitForLine(Stream::kStdout, "AttachProxy {");
  if (!line) return nullptr;
  return nlohmann::json::parse(line->substr(line->find('{')));
}

// The port of the "Register OrbelProxy at 127.0.0.1:PORT" line.
std::string RegisteredAddress(DaemonProcess& daemon) {
  constexpr char kRegister[] = "Register OrbelProxy at ";
  std::optional<std::string> line = daemon.WaitForLine(Stream::kStdout, kRegister);
  if (!line) return "";
  return line->substr(line->find(kRegister) + sizeof(kRegister) - 1);
}

int RegisteredPort(DaemonProcess& daemon) {
  std::string address = RegisteredAddress(daemon);
  return address.empty() ? 0 : std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// The name becomes the end of the generated test's name, so it must be unique in the table and
// made of letters, digits or underscores.
struct RefusalCase {
  const char* name;
  std::vector<std::string> flags;
};

class BootstrapAddressRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(BootstrapAddressRefusal, EndsTheDaemonBeforeItAnnouncesAnything) {
  DaemonProcess daemon({.bootstrap_flags = GetParam().flags});
  EXPECT_EQ(daemon.WaitForExit(), 1);
  EXPECT_TRUE(daemon.WaitForLine(Stream::kStderr, kNotFromBootstrap).has_value());
  // The contract's line first, then what to do.
  EXPECT_TRUE(daemon.WaitForLine(Stream::kStderr, "QUOR_ORBEL_BOOTSTRAP_ADDR").has_value());
  std::vector<std::string> errors = daemon.Lines(Stream::kStderr);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], kNotFromBootstrap);
  EXPECT_EQ(errors[1],
            "portal_v1 is started by a bootstrap, which sets QUOR_ORBEL_BOOTSTRAP_ADDR: run "
            "\"bootstrap -- portal_v1\" (bootstrap --help says more), or start the orbel-portal "
            "service");
  EXPECT_EQ(daemon.CountLines(Stream::kStdout, "Register OrbelProxy at"), 0);
  EXPECT_EQ(daemon.CountLines(Stream::kStdout, "AttachProxy"), 0);
}

INSTANTIATE_TEST_SUITE_P(Startup, BootstrapAddressRefusal,
                         testing::Values(RefusalCase{"Unset", {"--no-addr"}},
                                         RefusalCase{"Empty", {"--addr-override", ""}},
                                         RefusalCase{"Zero", {"--addr-override", "0"}}),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           // Without this function the cases would be numbered 0, 1 and 2 in the
                           // test names and not called Unset, Empty and Zero.
                           return info.param.name;
                         });

// Only the exact text "0" counts as no address. "00" has to get past that check, so the daemon
// registers its own address and then fails on the call to the bootstrap, with a gRPC error and not
// the refusal text.
TEST(Startup, DoubleZeroIsTakenAsAnAddressAndFailsToReachABootstrap) {
  DaemonProcess daemon({.bootstrap_flags = {"--addr-override", "00"}});
  std::optional<int> status = daemon.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(
      daemon.WaitForLine(Stream::kStderr, "rpc error: code = Unavailable desc = ").has_value());
  EXPECT_EQ(daemon.CountLines(Stream::kStderr, kNotFromBootstrap), 0);
  EXPECT_NE(RegisteredAddress(daemon), "");
}

TEST(Startup, AnnouncesOneLoopbackAddressThePlatformAndTheHash) {
  DaemonProcess daemon({.bootstrap_flags = {"--hash", "a hash \"of\" any text"}});
  std::string registered = RegisteredAddress(daemon);
  ASSERT_EQ(registered.rfind("127.0.0.1:", 0), 0u) << registered;
  nlohmann::json info = AttachProxyInfo(daemon);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["addrs"], nlohmann::json::array({"http://" + registered}));
  EXPECT_EQ(info["platform"], portal_v1::kPlatform);
  EXPECT_EQ(info["hash"], "a hash \"of\" any text");
  EXPECT_EQ(daemon.WaitForAddress(), registered);
}

TEST(Startup, AnnouncesAnEmptyHashWhenNoneIsSet) {
  DaemonProcess daemon({.env = {{"QUOR_ORBEL_BOOTSTRAP_HASH", std::nullopt}}});
  nlohmann::json info = AttachProxyInfo(daemon);
  ASSERT_TRUE(info.is_object());
  // The key must be present with an empty text. Indexing a missing key would yield a JSON null,
  // which does not equal "".
  EXPECT_EQ(info["hash"], "");
  EXPECT_EQ(info["addrs"].size(), 1u);
}

TEST(Startup, ServesNothingBeforeTheBootstrapAccepts) {
  DaemonProcess daemon({.bootstrap_flags = {"--hold"}});
  // The daemon now waits for the bootstrap's answer with its listener open.
  ASSERT_TRUE(AttachProxyInfo(daemon).is_object());
  orbel_test::HttpClient client(static_cast<uint16_t>(RegisteredPort(daemon)));
  ASSERT_TRUE(client.connected());
  // Connecting and sending need only the open listener, so both succeed while the daemon is still
  // held.
  ASSERT_TRUE(client.Send("GET", "/", {}).ok());
  EXPECT_TRUE(client.QuietFor(std::chrono::milliseconds(300)))
      << "answered before the bootstrap accepted";
  daemon.WriteStdin("go");
  // The answer is read from the connection opened before the go-ahead: the early request has to be
  // kept and answered, not dropped. The status shows that a real HTTP response came back.
  absl::StatusOr<orbel_test::HttpResponse> answer = client.ReadResponse();
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->status, 500);
}

TEST(Startup, ARefusingBootstrapEndsTheDaemonBeforeAnyRequestIsServed) {
  // The two flags together delay the refusal until "go" is written, which leaves time to put a
  // request on the open listener first. Without the hold the daemon could be gone before the
  // client connects.
  DaemonProcess daemon({.bootstrap_flags = {"--refuse", "--hold"}});
  ASSERT_TRUE(AttachProxyInfo(daemon).is_object());
  orbel_test::HttpClient client(static_cast<uint16_t>(RegisteredPort(daemon)));
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET", "/", {}).ok());
  daemon.WriteStdin("go");
  std::optional<int> status = daemon.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(daemon
                  .WaitForLine(Stream::kStderr,
                               "rpc error: code = PermissionDenied desc = refused by the bootstrap")
                  .has_value());
  // Read after the daemon has ended, so a failure here is not just an answer that is still on its
  // way.
  EXPECT_FALSE(client.ReadHeader().ok()) << "a request was answered";
  EXPECT_EQ(daemon.CountLines(Stream::kStdout, "portal_v1 at"), 0);
}

TEST(Startup, AProxyInTheEnvironmentNeverCarriesTheCallToALoopbackBootstrap) {
  // Nothing listens on port 1: a dial through this proxy would fail.
  DaemonProcess daemon({.env = {{"http_proxy", "http://127.0.0.1:1"},
                                {"https_proxy", "http://127.0.0.1:1"},
                                {"grpc_proxy", "http://127.0.0.1:1"}}});
  // An address is given only if the start-up completed, so the call to the bootstrap went round
  // the dead proxy.
  EXPECT_NE(daemon.WaitForAddress(), "");
}

TEST(Startup, RefusesNumericSettingsThatAreNotPositiveIntegers) {
  const std::pair<std::string, std::string> cases[] = {
      {"QUOR_ORBEL_DOWNLOAD_TIMEOUT_S", "ten"}, {"QUOR_ORBEL_MAX_DOWNLOAD_BYTES", "0"},
      {"QUOR_ORBEL_MAX_DOWNLOAD_BYTES", "1e9"}, {"QUOR_ORBEL_MAX_INSTANCES_PER_USER", "-1"},
      {"QUOR_ORBEL_CACHE_MAX_BYTES", "2G"},     {"QUOR_ORBEL_CACHE_MAX_BYTES_PER_ORIGIN", "0"},
      {"QUOR_ORBEL_MAX_DOWNLOADS", "none"},
  };
  for (const auto& [name, value] : cases) {
    DaemonProcess daemon({.env = {{name, value}}});
    EXPECT_EQ(daemon.WaitForExit(), 1) << name << "=" << value;
    EXPECT_TRUE(daemon.WaitForLine(Stream::kStderr, name + " must be").has_value())
        << name << "=" << value;
  }
}

// An administrator who approves an orbel for root names its bytes by SHA-256: an MD5 entry
// would also approve any twin with other behaviour and the same MD5, so the daemon does not
// start with one, and says why and what to write.
TEST(Startup, RefusesAnMD5RootHashAndTakesSHA256Ones) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string sha256 = std::string(32, 'a') + std::string(32, 'B');
  DaemonProcess refused({.env = {{"QUOR_ORBEL_ROOT_HASHES", sha256 + "," + md5}}});
  EXPECT_EQ(refused.WaitForExit(), 1);
  EXPECT_TRUE(refused
                  .WaitForLine(Stream::kStderr,
                               "QUOR_ORBEL_ROOT_HASHES takes SHA-256 digests, and \"" + md5 +
                                   "\" is an MD5 digest: anyone can make a program with other "
                                   "behaviour and the same MD5 digest, which would then run as "
                                   "root. Write the executable's SHA-256 digest instead (64 "
                                   "hexadecimal digits, as `sha256sum FILE` prints them)")
                  .has_value());
  DaemonProcess not_a_digest({.env = {{"QUOR_ORBEL_ROOT_HASHES", "sha256:" + sha256}}});
  EXPECT_EQ(not_a_digest.WaitForExit(), 1);
  EXPECT_TRUE(not_a_digest.WaitForLine(Stream::kStderr, "takes SHA-256 digests (64").has_value());
  DaemonProcess started({.env = {{"QUOR_ORBEL_ROOT_HASHES", " " + sha256 + " , " + sha256}}});
  EXPECT_NE(started.WaitForAddress(), "");
}

// The "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      // The rest of the line holds the soft limit, the hard limit and the unit, padded with spaces
      // that >> skips. The limits stay texts because the kernel may write "unlimited" in place of
      // a number.
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

TEST(Startup, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of 256 or less, a soft limit of 256 would leave nothing to raise.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to show a raise";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;  // inherited by the bootstrap and the daemon
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  DaemonProcess daemon;
  // Limits are copied when a process is started, so the lowered one must be set before the
  // daemon's launch and can be put back right after it. Putting it back works because the hard
  // limit was never lowered.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(daemon.WaitForAddress(), "");
  // The process started here is the bootstrap, and the daemon is its child. The kernel lists the
  // children of the bootstrap's main thread in this file, and the first entry is taken.
  std::ifstream children("/proc/" + std::to_string(daemon.pid()) + "/task/" +
                         std::to_string(daemon.pid()) + "/children");
  pid_t daemon_pid = 0;
  ASSERT_TRUE(children >> daemon_pid);
  // The bootstrap still has 256, so the higher limit seen in the daemon was set by the daemon and
  // not inherited.
  EXPECT_EQ(OpenFileLimits(daemon.pid()).first, "256");
  auto [soft, hard] = OpenFileLimits(daemon_pid);
  EXPECT_EQ(soft, hard);
  // Two empty texts, from a process that has gone, would pass the comparison above; this one needs
  // the real number.
  EXPECT_EQ(soft, std::to_string(saved.rlim_max));
}

}  // namespace
}  // namespace orbel_test

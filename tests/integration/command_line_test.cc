// What the two programs say about themselves (--help, --version), and the daemon's
// listen-address setting, QUOR_ORBEL_LISTEN_ADDR.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "daemon_process.h"

namespace orbel_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

struct SelfDescription {
  // Serves both as the first word expected from --version and as the suffix of the test's name, so
  // it may hold only letters, digits and underscores.
  const char* name;
  // Becomes part of a shell command, so it must be a path the shell reads as one word.
  const char* program;
};

class SelfDescriptionTest : public testing::TestWithParam<SelfDescription> {};

TEST_P(SelfDescriptionTest, HelpAndVersionGoToStandardOutputAndEndWithZero) {
  const std::string program = GetParam().program;
  ShellOutput version = RunShell(program + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(GetParam().name) + " " ORBEL_VERSION "\n");

  ShellOutput help = RunShell(program + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, testing::ContainsRegex("^[Uu]sage: "));
  EXPECT_THAT(help.out, HasSubstr("QUOR_ORBEL_BOOTSTRAP_ADDR"));
  EXPECT_EQ(RunShell(program + " -h").out, help.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, SelfDescriptionTest,
                         testing::Values(SelfDescription{"portal_v1", ORBEL_DAEMON_PATH},
                                         SelfDescription{"bootstrap", ORBEL_BOOTSTRAP_PATH}),
                         [](const testing::TestParamInfo<SelfDescription>& info) {
                           return std::string(info.param.name);
                         });

TEST(DaemonHelp, NamesThePlatformWhoseExecutablesItRuns) {
  ShellOutput help = RunShell(std::string(ORBEL_DAEMON_PATH) + " --help");
  // The build's platform, as the build names it (cmake/Platform.cmake).
  EXPECT_THAT(help.out, HasSubstr("for " ORBEL_PLATFORM ", the platform"));
}

// A loopback port that nothing listened on a moment ago.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then tells
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    // Port 0 stands for failure, and the caller checks for it before it builds an address.
    return 0;
  }
  close(fd);
  return ntohs(address.sin_port);
}

TEST(ListenAddress, TheDaemonListensAndAnnouncesWhereTheSettingSays) {
  const int port = UnusedPort();
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The announced address and the registration line must both carry exactly this text.
  DaemonProcess daemon({.env = {{"QUOR_ORBEL_LISTEN_ADDR", address}}});
  EXPECT_EQ(daemon.WaitForAddress(), address);
  EXPECT_TRUE(daemon.WaitForLine(Stream::kStdout, "Register OrbelProxy at " + address).has_value());
}

TEST(ListenAddress, EmptyMeansAFreeLoopbackPort) {
  DaemonProcess daemon({.env = {{"QUOR_ORBEL_LISTEN_ADDR", ""}}});
  // The kernel chooses the port, so only the host part can be foretold.
  EXPECT_THAT(daemon.WaitForAddress(), StartsWith("127.0.0.1:"));
}

// The values go wrong in different places: the wildcard address, another machine's address, a name
// instead of a number, no port, an empty port, 65536 as one more than the highest port, a letter
// among the digits, and IPv6.
class ListenAddressRefusal : public testing::TestWithParam<const char*> {};

TEST_P(ListenAddressRefusal, EndsTheDaemonNamingTheSetting) {
  DaemonProcess daemon({.env = {{"QUOR_ORBEL_LISTEN_ADDR", GetParam()}}});
  // Waiting for the exit first means the daemon can print nothing more when the registration lines
  // are counted.
  EXPECT_EQ(daemon.WaitForExit(), 1);
  EXPECT_TRUE(daemon.WaitForLine(Stream::kStderr, "QUOR_ORBEL_LISTEN_ADDR=").has_value());
  EXPECT_EQ(daemon.CountLines(Stream::kStdout, "Register OrbelProxy at"), 0);
}

// Only a loopback IPv4 address and a port in range: pages of other machines must never
// reach the daemon.
INSTANTIATE_TEST_SUITE_P(Values, ListenAddressRefusal,
                         testing::Values("0.0.0.0:7891", "192.168.1.2:7891", "localhost:7891",
                                         "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                                         "127.0.0.1:80a", "[::1]:7891"));

TEST(ListenAddress, APortInUseEndsTheDaemonWithTheBindError) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The socket stays open and listening until the end of the test, so the daemon's bind is sure to
  // find the port taken.
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  DaemonProcess daemon({.env = {{"QUOR_ORBEL_LISTEN_ADDR", taken}}});
  EXPECT_EQ(daemon.WaitForExit(), 1);
  // Stops at "bind: " because the words after it come from the operating system.
  EXPECT_TRUE(daemon.WaitForLine(Stream::kStderr, "listen tcp " + taken + ": bind: ").has_value());
  close(fd);
}

}  // namespace
}  // namespace orbel_test

// Whose listener holds an orbel's port: the started process's, its descendant's, or another
// user's, for IPv4 listeners and for IPv6 ones that take IPv4 connections.
#include "portal_v1/orbel_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;

// Binds `fd` to loopback (IPv4, or IPv6 as gRPC C++ does: "::ffff:127.0.0.1" or "::") on
// a port the kernel picks, listens, and gives the port.
int ListenOnLoopback(int fd, const char* ipv6_address = nullptr) {
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6_address != nullptr) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ipv6_address, &v6.sin6_addr);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) return 0;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(ipv6_address != nullptr ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// A child (and, with `grandchild`, its child) that holds `fd` open until killed.
pid_t HoldInChild(int fd, bool grandchild) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // ended with its child at once
    close(ready[0]);
    if (grandchild) {
      pid_t inner = fork();
      if (inner != 0) {
        close(fd);
        for (;;) pause();
      }
    }
    (void)fd;
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  if (read(ready[0], &byte, 1) != 1) pid = -1;
  close(ready[0]);
  return pid;
}

void End(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct ListenerCase {
  const char* name;
  const char* ipv6_address;  // null: IPv4
  bool grandchild;
};

class OrbelListenerTest : public ::testing::TestWithParam<ListenerCase> {};

// A listener of the case's family on loopback, on a port the kernel picks (0 when it cannot).
quorutils::UniqueFd ListenerFor(const ListenerCase& c, int& port) {
  quorutils::UniqueFd listener(
      socket(c.ipv6_address ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  port = ListenOnLoopback(listener.get(), c.ipv6_address);
  return listener;
}

TEST_P(OrbelListenerTest, TheStartedTreesListenerPassesAndAnotherUsersFailsNamingIt) {
  const ListenerCase& c = GetParam();
  int port = 0;
  quorutils::UniqueFd mine = ListenerFor(c, port);
  ASSERT_NE(port, 0);
  pid_t holder = HoldInChild(mine.get(), c.grandchild);
  ASSERT_GT(holder, 0);
  mine.reset();  // now only the child's tree holds it
  auto alive = [] { return false; };
  absl::Status owned = portal_v1::CheckOrbelListener(port, holder, alive);
  EXPECT_TRUE(owned.ok()) << owned;
  // An answer about a process that has been reaped is not trusted.
  EXPECT_FALSE(portal_v1::CheckOrbelListener(port, holder, [] { return true; }).ok());
  End(holder);

  // Another user's listener on a port, checked against a process that does not hold it
  // (started before the listener existed).
  pid_t other = HoldInChild(-1, c.grandchild);
  quorutils::UniqueFd theirs = orbel_test::SocketOwnedBy(orbel_test::kNobody, c.ipv6_address);
  int their_port = ListenOnLoopback(theirs.get(), c.ipv6_address);
  ASSERT_NE(their_port, 0);
  absl::Status refused = portal_v1::CheckOrbelListener(their_port, other, alive);
  EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_THAT(refused.message(),
              HasSubstr("port " + std::to_string(their_port) + " is held by a listener of user " +
                        std::to_string(orbel_test::kNobody)));
  theirs.reset();
  EXPECT_THAT(portal_v1::CheckOrbelListener(their_port, other, alive).message(),
              HasSubstr("nothing listens on port"));
  End(other);
}

// A loopback connection to `port`: the client's socket and its local port.
quorutils::UniqueFd ConnectTo(int port, int& local_port) {
  quorutils::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  local_port = ntohs(address.sin_port);
  return client;
}

// The far end of a connection counts only where the started tree accepted it: a connection
// accepted by another process (the listener may have been someone else's then) does not,
// though the tree listens on the port.
TEST_P(OrbelListenerTest, AConnectionCountsOnlyWhenTheStartedTreeHoldsItsFarEnd) {
  const ListenerCase& c = GetParam();
  int port = 0;
  quorutils::UniqueFd listener = ListenerFor(c, port);
  ASSERT_NE(port, 0);
  int theirs_port = 0;
  quorutils::UniqueFd theirs_client = ConnectTo(port, theirs_port);
  quorutils::UniqueFd theirs(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(theirs);
  pid_t holder = HoldInChild(theirs.get(), c.grandchild);
  ASSERT_GT(holder, 0);
  theirs.reset();  // now only the child's tree holds it
  int other_port = 0;
  quorutils::UniqueFd other_client = ConnectTo(port, other_port);
  quorutils::UniqueFd other(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(other);
  int queued_port = 0;
  quorutils::UniqueFd queued_client = ConnectTo(port, queued_port);  // never accepted

  auto alive = [] { return false; };
  EXPECT_TRUE(portal_v1::OrbelHoldsConnection(port, theirs_port, holder, alive));
  EXPECT_FALSE(portal_v1::OrbelHoldsConnection(port, other_port, holder, alive));
  EXPECT_FALSE(portal_v1::OrbelHoldsConnection(port, queued_port, holder, alive));
  EXPECT_FALSE(portal_v1::OrbelHoldsConnection(port, 1, holder, alive));
  // An answer about a process that has been reaped is not trusted.
  EXPECT_FALSE(portal_v1::OrbelHoldsConnection(port, theirs_port, holder, [] { return true; }));
  End(holder);
}

INSTANTIATE_TEST_SUITE_P(Families, OrbelListenerTest,
                         ::testing::Values(ListenerCase{"IPv4", nullptr, false},
                                           ListenerCase{"IPv4-mapped IPv6", "::ffff:127.0.0.1",
                                                        false},
                                           ListenerCase{"dual-stack any-address", "::", false},
                                           ListenerCase{"grandchild's IPv4", nullptr, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace

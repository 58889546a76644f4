#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "portal_v1/netstat_linux.h"
#include "tests/support/emulation.h"

namespace portal_v1 {
namespace {

using ::orbel_test::ConnectAs;
using ::orbel_test::Connection;
using ::orbel_test::TestListener;

// Builds the IPv4-mapped IPv6 form, ten zero bytes, two of 0xff and then the four of the address,
// so that both families compare as the same 16 bytes.
IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = a, ip[13] = b, ip[14] = c, ip[15] = d;
  return ip;
}

TEST(SplitNetTest, Table) {
  IPAddress v6_loopback{};
  v6_loopback[15] = 1;
  struct Case {
    std::string text;
    bool ok;
    std::optional<IPAddress> ip;
    uint16_t port;
  };
  // A host that is not an IP address, even an empty one, still splits, but without an IP. The port
  // must be there and be plain digits up to 65535: signs and service names fail. An IPv6 address
  // needs its brackets, since in "::1:80" the port could not be told from the address.
  const std::vector<Case> cases = {
      {"127.0.0.1:40522", true, V4(127, 0, 0, 1), 40522},
      {"[::1]:80", true, v6_loopback, 80},
      {"[::ffff:127.0.0.1]:1", true, V4(127, 0, 0, 1), 1},
      {"localhost:80", true, std::nullopt, 80},
      {":0", true, std::nullopt, 0},
      {"1.2.3.4:65535", true, V4(1, 2, 3, 4), 65535},
      {"1.2.3.4:65536", false, {}, 0},
      {"1.2.3.4:-1", false, {}, 0},
      {"1.2.3.4:+1", false, {}, 0},
      {"1.2.3.4:", false, {}, 0},
      {"1.2.3.4:http", false, {}, 0},
      {"1.2.3.4", false, {}, 0},
      {"::1:80", false, {}, 0},
      {"[::1]", false, {}, 0},
      {"[::1:80", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<SplitAddress> split = splitNet(c.text);
    ASSERT_EQ(split.ok(), c.ok) << split.status();
    // A failed split has no value to look at.
    if (!c.ok) continue;
    EXPECT_EQ(split->ip, c.ip);
    EXPECT_EQ(split->port, c.port);
  }
}

constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// Builds one row in the layout of /proc/net/tcp. The uid is the eighth field, after the queue,
// timer and retransmit columns, so a parser has to count past those to reach it.
std::string Line(const std::string& local, const std::string& remote, const std::string& state,
                 const std::string& uid) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid + "        0 12345 1 0 20 4 30 10 -1\n";
}

TEST(ParseTcpTableTest, Table) {
  std::string good = std::string(kHeader) + Line("0100007F:9E4A", "0100007F:1F90", "01", "65534") +
                     Line("00000000:1F90", "00000000:0000", "0A", "0");
  absl::StatusOr<std::vector<TcpTableEntry>> table = ParseTcpTable(good);
  ASSERT_TRUE(table.ok()) << table.status();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[0].local_ip, V4(127, 0, 0, 1));
  EXPECT_EQ((*table)[0].local_port, 0x9E4A);
  EXPECT_EQ((*table)[0].remote_port, 0x1F90);
  EXPECT_EQ((*table)[0].state, 1);
  EXPECT_EQ((*table)[0].uid, 65534u);
  EXPECT_EQ((*table)[1].state, 10);
  EXPECT_EQ((*table)[1].local_ip, V4(0, 0, 0, 0));

  EXPECT_TRUE(ParseTcpTable(kHeader).ok());
  EXPECT_TRUE(ParseTcpTable("").ok());
  const std::vector<std::string> bad = {
      Line("0100007F:9E4A", "0100007F:1F90", "01", "x"),
      Line("0100007F:9E4A", "0100007F:1F90", "01", "4294967296"),
      Line("0100007F:9E4A", "0100007F:1F90", "01", "-1"),
      Line("0100007:9E4A", "0100007F:1F90", "01", "0"),
      Line("0100007F9E4A", "0100007F:1F90", "01", "0"),
      Line("0100007F:9E4A", "0100007G:1F90", "01", "0"),
      Line("0100007F:9E4A", "0100007F:1F9", "01", "0"),
      Line("0100007F:9E4A", "0100007F:1F90", "zz", "0"),
      "   0: 0100007F:9E4A 0100007F:1F90 01 00000000:00000000\n",
      "\n",
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    // A bad line anywhere spoils the whole table.
    EXPECT_FALSE(ParseTcpTable(std::string(kHeader) +
                               Line("0100007F:9E4A", "0100007F:1F90", "01", "0") + line)
                     .ok());
  }
  // The error names the file, the line and what is wrong with it, and quotes the line.
  absl::StatusOr<std::vector<TcpTableEntry>> short_line =
      ParseTcpTable(std::string(kHeader) + "   0: 0100007F:9E4A\n");
  EXPECT_EQ(short_line.status().message(),
            "/proc/net/tcp line 2: too few fields: \"   0: 0100007F:9E4A\"");
}

TEST(ParseTcpTableTest, TheIPv6TableAndTheInode) {
  // ::ffff:127.0.0.1 and ::1 as /proc/net/tcp6 writes them: four 32-bit numbers.
  std::string good = std::string(kHeader) +
                     Line("0000000000000000FFFF00000100007F:1F90",
                          "00000000000000000000000000000000:0000", "0A", "1000") +
                     Line("00000000000000000000000001000000:1F91",
                          "00000000000000000000000000000000:0000", "0A", "0");
  absl::StatusOr<std::vector<TcpTableEntry>> table = ParseTcpTable(good, TcpTableFamily::kIPv6);
  ASSERT_TRUE(table.ok()) << table.status();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[0].local_ip, V4(127, 0, 0, 1));
  EXPECT_EQ((*table)[0].local_port, 0x1F90);
  EXPECT_EQ((*table)[0].inode, 12345u);
  IPAddress loopback{};
  loopback[15] = 1;
  EXPECT_EQ((*table)[1].local_ip, loopback);
  // Each table takes its own width of address only.
  EXPECT_FALSE(ParseTcpTable(good).ok());
  EXPECT_FALSE(
      ParseTcpTable(std::string(kHeader) + Line("0100007F:9E4A", "0100007F:1F90", "0A", "0"),
                    TcpTableFamily::kIPv6)
          .ok());
  std::string bad_inode = std::string(kHeader) +
                          "   0: 0100007F:9E4A 0100007F:1F90 0A "
                          "00000000:00000000 00:00000000 00000000 0        0 x 1 0 20 4 30 10 -1\n";
  EXPECT_EQ(ParseTcpTable(bad_inode).status().message(),
            "/proc/net/tcp line 2: bad inode: \"" +
                bad_inode.substr(sizeof kHeader - 1, bad_inode.size() - sizeof kHeader) + "\"");
}

// Which listener a new connection to 127.0.0.1 or ::1 reaches, read from the tables where
// the netlink service is missing: the address itself before any address, IPv4 before IPv6.
TEST(FindListenerInTablesTest, ChoosesAsTheKernelDoes) {
  IPAddress any_ipv4 = V4(0, 0, 0, 0);
  IPAddress any_ipv6{};
  IPAddress ipv6_loopback{};
  ipv6_loopback[15] = 1;
  auto listening = [](IPAddress ip, uint16_t port, uint32_t uid, uint64_t inode, int state = 10) {
    return TcpTableEntry{ip, port, IPAddress{}, 0, state, uid, inode};
  };
  struct Case {
    const char* name;
    std::vector<TcpTableEntry> ipv4, ipv6;
    IPAddress ip;
    std::optional<uint64_t> inode;
  };
  const IPAddress v4_loopback = V4(127, 0, 0, 1);
  const std::vector<Case> cases = {
      {"bound to the address", {listening(v4_loopback, 80, 1, 11)}, {}, v4_loopback, 11},
      {"the address before any address",
       {listening(any_ipv4, 80, 2, 12), listening(v4_loopback, 80, 1, 11)},
       {},
       v4_loopback,
       11},
      {"IPv4's any address before IPv6's",
       {listening(any_ipv4, 80, 2, 12)},
       {listening(any_ipv6, 80, 3, 13)},
       v4_loopback,
       12},
      {"an IPv6 listener takes IPv4", {}, {listening(any_ipv6, 80, 3, 13)}, v4_loopback, 13},
      {"an IPv4-mapped IPv6 listener", {}, {listening(v4_loopback, 80, 3, 14)}, v4_loopback, 14},
      {"::1 is IPv6's only",
       {listening(any_ipv4, 80, 2, 12)},
       {listening(ipv6_loopback, 80, 3, 15)},
       ipv6_loopback,
       15},
      {"another port", {listening(v4_loopback, 81, 1, 11)}, {}, v4_loopback, std::nullopt},
      {"not listening", {listening(v4_loopback, 80, 1, 11, 1)}, {}, v4_loopback, std::nullopt},
      {"another address", {listening(V4(127, 0, 0, 2), 80, 1, 11)}, {}, v4_loopback, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ListeningSocket> found = FindListenerInTables(c.ipv4, c.ipv6, c.ip, 80);
    ASSERT_EQ(found.has_value(), c.inode.has_value());
    if (found) {
      EXPECT_EQ(found->inode, *c.inode);
    }
  }
}

TEST(FindPeerUIDInTableTest, MatchesTheClientEnd) {
  // Entries are local address and port, remote address and port, state and uid. A loopback
  // connection appears twice, once from each end, and the caller's uid is on the row whose local
  // side is the peer's address.
  std::vector<TcpTableEntry> table = {
      // The daemon's end of the connection: not the caller.
      {V4(127, 0, 0, 1), 8080, V4(127, 0, 0, 1), 40000, 1, 0},
      // Not established.
      {V4(127, 0, 0, 1), 40000, V4(127, 0, 0, 1), 8080, 6, 11},
      // Remote port is not the listener's.
      {V4(127, 0, 0, 1), 40000, V4(127, 0, 0, 1), 8081, 1, 12},
      // Another local address.
      {V4(127, 0, 0, 2), 40000, V4(127, 0, 0, 1), 8080, 1, 13},
      // The client's end; the remote address is not compared.
      {V4(127, 0, 0, 1), 40000, V4(10, 0, 0, 1), 8080, 1, 1000},
      {V4(127, 0, 0, 1), 40000, V4(127, 0, 0, 1), 8080, 1, 1001},
  };
  absl::StatusOr<SplitAddress> peer = splitNet("127.0.0.1:40000");
  ASSERT_TRUE(peer.ok());
  // The last two rows both fit; the earlier one, with uid 1000, is taken.
  EXPECT_EQ(*FindPeerUIDInTable(table, *peer, 8080), 1000u);
  absl::StatusOr<SplitAddress> mapped = splitNet("[::ffff:127.0.0.1]:40000");
  // The mapped spelling splits to the same 16 bytes, so it finds the same row.
  EXPECT_EQ(*FindPeerUIDInTable(table, *mapped, 8080), 1000u);
  EXPECT_FALSE(FindPeerUIDInTable(table, *peer, 8082).ok());
  // A peer without an IP cannot match, even though its port is in the table.
  EXPECT_FALSE(FindPeerUIDInTable(table, SplitAddress{std::nullopt, 40000}, 8080).ok());
}

class PeerUIDTest : public ::testing::Test {
 protected:
  TestListener listener_;
};

TEST_F(PeerUIDTest, NetlinkAndTheTableAgree) {
  if (orbel_test::UnderEmulator()) GTEST_SKIP() << orbel_test::kEmulatorHasNoSockDiag;
  for (uid_t owner : {geteuid(), orbel_test::kNobody}) {
    SCOPED_TRACE(owner);
    Connection connection = ConnectAs(listener_, owner);
    absl::StatusOr<uint32_t> netlink =
        PeerUIDFromNetlink(listener_.address(), connection.client_address);
    absl::StatusOr<uint32_t> table =
        PeerUIDFromProcTable(listener_.address(), connection.client_address);
    absl::StatusOr<uint32_t> chosen = findPeerUID(listener_.address(), connection.client_address);
    ASSERT_TRUE(netlink.ok()) << netlink.status();
    ASSERT_TRUE(table.ok()) << table.status();
    ASSERT_TRUE(chosen.ok()) << chosen.status();
    EXPECT_EQ(*netlink, owner);
    EXPECT_EQ(*table, owner);
    EXPECT_EQ(*chosen, owner);
  }
}

TEST_F(PeerUIDTest, TheListenerAddressMustSplit) {
  Connection connection = ConnectAs(listener_, geteuid());
  absl::StatusOr<uint32_t> uid = findPeerUID("no port", connection.client_address);
  ASSERT_FALSE(uid.ok());
  // The error of the split is passed on unchanged.
  EXPECT_EQ(uid.status().message(), splitNet("no port").status().message());
}

TEST_F(PeerUIDTest, UnknownAndUnsplittablePeersAreNotFound) {
  Connection connection = ConnectAs(listener_, geteuid());
  for (const std::string& remote : {std::string("127.0.0.1:1"), std::string("garbage"),
                                    std::string("[::1]:") + connection.client_address.substr(10)}) {
    SCOPED_TRACE(remote);
    EXPECT_FALSE(PeerUIDFromNetlink(listener_.address(), remote).ok());
    EXPECT_FALSE(PeerUIDFromProcTable(listener_.address(), remote).ok());
  }
}

TEST_F(PeerUIDTest, AnIPv6ClientIsNotFound) {
  if (orbel_test::UnderEmulator()) GTEST_SKIP() << orbel_test::kEmulatorHasNoSockDiag;
  Connection connection = ConnectAs(listener_, geteuid(), /*ipv6=*/true);
  // The daemon sees an IPv4 peer, but the client's socket is in the IPv6 table.
  ASSERT_EQ(connection.client_address.rfind("127.0.0.1:", 0), 0u) << connection.client_address;
  absl::StatusOr<uint32_t> netlink =
      PeerUIDFromNetlink(listener_.address(), connection.client_address);
  absl::StatusOr<uint32_t> table =
      PeerUIDFromProcTable(listener_.address(), connection.client_address);
  EXPECT_FALSE(netlink.ok());
  EXPECT_NE(netlink.status().code(), absl::StatusCode::kUnavailable) << netlink.status();
  EXPECT_FALSE(table.ok());
  EXPECT_EQ(netlink.status().message(), table.status().message());
}

TEST_F(PeerUIDTest, AClosedConnectionInTimeWaitIsNotFound) {
  if (orbel_test::UnderEmulator()) GTEST_SKIP() << orbel_test::kEmulatorHasNoSockDiag;
  Connection connection = ConnectAs(listener_, geteuid());
  ASSERT_TRUE(PeerUIDFromNetlink(listener_.address(), connection.client_address).ok());
  // The client closes first, so its end waits in TIME_WAIT: its FIN goes out, the
  // server's FIN comes back (the client reads the end of the stream).
  ASSERT_EQ(shutdown(connection.client.get(), SHUT_WR), 0);
  char byte;
  ASSERT_EQ(read(connection.server.get(), &byte, 1), 0);
  connection.server.reset();
  ASSERT_EQ(read(connection.client.get(), &byte, 1), 0);
  connection.client.reset();
  absl::StatusOr<uint32_t> netlink =
      PeerUIDFromNetlink(listener_.address(), connection.client_address);
  EXPECT_FALSE(netlink.ok());
  EXPECT_NE(netlink.status().code(), absl::StatusCode::kUnavailable) << netlink.status();
  EXPECT_FALSE(PeerUIDFromProcTable(listener_.address(), connection.client_address).ok());
}

// The probe of the netlink service is kept for the life of the process, so a probe that
// fails only because no descriptor is left must not settle it: later lookups would all
// read the whole socket table.
TEST(NetlinkProbeTest, WantOfDescriptorsIsNotTakenForAMissingService) {
  if (orbel_test::UnderEmulator()) GTEST_SKIP() << orbel_test::kEmulatorHasNoSockDiag;
  // A process of its own, where nothing has been probed yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestListener listener;
        Connection connection = ConnectAs(listener, geteuid());
        int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowest_free);
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit starved_limit = saved;
        starved_limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &starved_limit);
        absl::StatusOr<uint32_t> starved =
            PeerUIDFromNetlink(listener.address(), connection.client_address);
        setrlimit(RLIMIT_NOFILE, &saved);
        absl::StatusOr<uint32_t> later =
            PeerUIDFromNetlink(listener.address(), connection.client_address);
        std::fprintf(stderr, "starved: %s\nlater: %s\n", starved.status().ToString().c_str(),
                     later.status().ToString().c_str());
        bool as_expected = !starved.ok() &&
                           starved.status().code() == absl::StatusCode::kUnavailable &&
                           later.ok() && *later == geteuid();
        _exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace portal_v1

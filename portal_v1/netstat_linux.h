// Caller identity: which local user owns the client end of a TCP connection to the front
// door. The kernel's socket-diagnostics netlink service answers for the one connection;
// the text table "/proc/net/tcp" is read when that service is not available.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace portal_v1 {

// An IP address in its 16-byte IPv6 form; IPv4 addresses are held IPv4-mapped, so an IPv4
// address equals the same address written in IPv4-in-IPv6 form.
using IPAddress = std::array<uint8_t, 16>;

struct SplitAddress {
  std::optional<IPAddress> ip;  // none when the host is not an IP address literal
  uint16_t port = 0;
};

// Splits "host:port" (IPv6 hosts in square brackets) into the host's IP address and the
// decimal port.
absl::StatusOr<SplitAddress> splitNet(std::string_view address);

// True when `ip` is an IPv4 address (held IPv4-mapped).
bool IsIPv4(const IPAddress& ip);

// 127.0.0.1, held IPv4-mapped.
IPAddress IPv4Loopback();

// One line of the kernel's TCP table.
struct TcpTableEntry {
  IPAddress local_ip{};
  uint16_t local_port = 0;
  IPAddress remote_ip{};
  uint16_t remote_port = 0;
  int state = 0;  // 1: established, 10: listening
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The kernel's two TCP tables: "/proc/net/tcp" (IPv4 addresses, 8 digits) and
// "/proc/net/tcp6" (IPv6 addresses, 32 digits).
enum class TcpTableFamily { kIPv4, kIPv6 };

// Parses the whole text of a TCP table: the header line is skipped; every other line must
// have at least 12 fields with well-formed addresses, state, user id and inode.
absl::StatusOr<std::vector<TcpTableEntry>> ParseTcpTable(
    std::string_view text, TcpTableFamily family = TcpTableFamily::kIPv4);

// The owner of the first established entry in `table` whose local end is `peer` and whose
// remote port is `listen_port`.
absl::StatusOr<uint32_t> FindPeerUIDInTable(const std::vector<TcpTableEntry>& table,
                                            const SplitAddress& peer, uint16_t listen_port);

// The same lookup through "/proc/net/tcp".
absl::StatusOr<uint32_t> PeerUIDFromProcTable(const std::string& listener_address,
                                              const std::string& remote_address);

// The same lookup through the socket-diagnostics netlink service. Gives an error with
// code UNAVAILABLE when the service cannot be asked.
absl::StatusOr<uint32_t> PeerUIDFromNetlink(const std::string& listener_address,
                                            const std::string& remote_address);

// A listening socket: the user who made it, and its inode, which names it among the
// descriptors of the processes that hold it ("socket:[INODE]").
struct ListeningSocket {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The socket that listens for new TCP connections to `ip` (IPv4 held IPv4-mapped, or IPv6)
// and `port`, as the kernel would choose it for the next connection; none when nothing
// listens there. Asked of the socket-diagnostics netlink service; where that cannot be
// asked, found in the kernel's TCP tables (FindListenerInTables).
absl::StatusOr<std::optional<ListeningSocket>> FindListener(const IPAddress& ip, uint16_t port);

// The inode of the established socket whose local end is `local_ip`:`local_port` and whose
// remote end is `remote_ip`:`remote_port` (IPv4 held IPv4-mapped; the socket may be an IPv6
// one serving an IPv4 connection); none when there is no such connection, or when it waits
// in its listener's queue, held by no process yet. Asked of the socket-diagnostics netlink
// service; where that does not find it, looked for in the kernel's TCP tables.
absl::StatusOr<std::optional<uint64_t>> FindConnectionInode(const IPAddress& local_ip,
                                                            uint16_t local_port,
                                                            const IPAddress& remote_ip,
                                                            uint16_t remote_port);

// The same choice made from the parsed tables: a listener bound to `ip` itself, then to any
// address of its family, then (for IPv4) an IPv6 one bound to `ip` mapped or to any address.
std::optional<ListeningSocket> FindListenerInTables(const std::vector<TcpTableEntry>& ipv4,
                                                    const std::vector<TcpTableEntry>& ipv6,
                                                    const IPAddress& ip, uint16_t port);

// The user id of the process owning the client end of the connection that the front door
// (listening on `listener_address`) sees as coming from `remote_address`.
absl::StatusOr<uint32_t> findPeerUID(const std::string& listener_address,
                                     const std::string& remote_address);

}  // namespace portal_v1

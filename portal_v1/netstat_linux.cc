#include "portal_v1/netstat_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

constexpr char kTcpTablePath[] = "/proc/net/tcp";
constexpr char kTcp6TablePath[] = "/proc/net/tcp6";
constexpr int kEstablished = 1;  // TCP_ESTABLISHED, as the table writes it
constexpr int kListening = 10;   // TCP_LISTEN

std::optional<IPAddress> ParseIP(const std::string& host) {
  IPAddress ip{};
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

absl::Status AddressError(std::string_view address, const std::string& why) {
  return absl::UnknownError(absl::StrCat("address ", std::string(address), ": ", why));
}

std::string_view View(absl::string_view text) { return {text.data(), text.size()}; }

bool ParseHex(std::string_view text, size_t digits, uint32_t& out) {
  if (text.size() != digits) return false;
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  out = value;
  return true;
}

// "0100007F:1F90": the address as the kernel's 32-bit number (its bytes in memory are the
// address in network order), then the port. In the IPv6 table the address is four such
// numbers, 32 digits.
bool ParseTableAddress(std::string_view field, TcpTableFamily family, IPAddress& ip,
                       uint16_t& port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  uint32_t raw_port;
  if (!ParseHex(field.substr(colon + 1), 4, raw_port)) return false;
  ip = IPAddress{};
  if (family == TcpTableFamily::kIPv4) {
    uint32_t raw_ip;
    if (!ParseHex(field.substr(0, colon), 8, raw_ip)) return false;
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &raw_ip, 4);
  } else {
    if (colon != 32) return false;
    for (size_t word = 0; word < 4; ++word) {
      uint32_t raw_word;
      if (!ParseHex(field.substr(word * 8, 8), 8, raw_word)) return false;
      std::memcpy(&ip[word * 4], &raw_word, 4);
    }
  }
  port = static_cast<uint16_t>(raw_port);
  return true;
}

absl::Status NoEntryError(const std::string& remote_address, uint16_t listen_port) {
  return absl::UnknownError(
      absl::StrFormat("can't find the owner of connection %s to port %d in the TCP socket table",
                      remote_address, listen_port));
}

struct Lookup {
  SplitAddress listener;
  SplitAddress peer;
};

absl::StatusOr<Lookup> PrepareLookup(const std::string& listener_address,
                                     const std::string& remote_address) {
  Lookup lookup;
  absl::StatusOr<SplitAddress> listener = splitNet(listener_address);
  if (!listener.ok()) return listener.status();
  lookup.listener = *listener;
  // An unsplittable remote address matches nothing: no address and port 0.
  if (absl::StatusOr<SplitAddress> peer = splitNet(remote_address); peer.ok()) {
    lookup.peer = *peer;
  }
  return lookup;
}

absl::StatusOr<std::string> ReadWhole(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::UnknownError(absl::StrCat("open ", path, ": ", std::strerror(errno)));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close(fd);
      return absl::UnknownError(absl::StrCat("read ", path, ": ", std::strerror(saved)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Whether the netlink service answers here at all. A missing handler and a missing socket
// both come back as ENOENT, so the service is probed with a socket that exists: the front
// door's own listener. The answer is kept for the life of the process, so only an answer
// about the service itself may settle it (see IsTransient).
enum class Probe { kUnknown, kAvailable, kUnavailable };
std::atomic<Probe> netlink_probe{Probe::kUnknown};

// A failure that says nothing about the service: the process or the system is out of
// descriptors or memory for the moment. Given as RESOURCE_EXHAUSTED.
bool IsTransient(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

absl::Status NetlinkError(const char* step, int error) {
  std::string text = absl::StrCat(step, ": ", std::strerror(error));
  return IsTransient(error) ? absl::ResourceExhaustedError(text) : absl::UnavailableError(text);
}

struct DiagAnswer {
  bool found = false;
  int family = 0;
  int state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// Asks for the one socket with these ends: of the IPv4 table when `src` is an IPv4 address
// (held IPv4-mapped; `dst` then gives its last four bytes), else of the IPv6 one.
absl::StatusOr<DiagAnswer> AskSocketDiag(const IPAddress& src, uint16_t sport, const IPAddress& dst,
                                         uint16_t dport) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return NetlinkError("netlink", errno);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  const bool v4 = IsIPv4(src);
  message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The kernel looks up the socket whose local end is `src` and remote end is `dst`.
  message.request.id.idiag_sport = htons(sport);
  message.request.id.idiag_dport = htons(dport);
  if (v4) {
    std::memcpy(&message.request.id.idiag_src[0], &src[12], 4);
    std::memcpy(&message.request.id.idiag_dst[0], &dst[12], 4);
  } else {
    std::memcpy(&message.request.id.idiag_src[0], src.data(), 16);
    std::memcpy(&message.request.id.idiag_dst[0], dst.data(), 16);
  }
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    int saved = errno;
    close(fd);
    return NetlinkError("netlink send", saved);
  }
  // The kernel answers while handling the send, so the answer is already queued.
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  close(fd);
  if (n < 0) return NetlinkError("netlink recv", saved);

  int length = static_cast<int>(n);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == -ENOENT) return DiagAnswer{};
      return NetlinkError("netlink", -error->error);
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* answer = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
      return DiagAnswer{true, answer->idiag_family, answer->idiag_state, answer->idiag_uid,
                        answer->idiag_inode};
    }
  }
  return absl::UnavailableError("netlink: no answer");
}

bool NetlinkAvailable(const SplitAddress& listener) {
  Probe probe = netlink_probe.load(std::memory_order_relaxed);
  if (probe != Probe::kUnknown) return probe == Probe::kAvailable;
  absl::StatusOr<DiagAnswer> answer = AskSocketDiag(*listener.ip, listener.port, IPAddress{}, 0);
  // Asked again by the next lookup.
  if (answer.status().code() == absl::StatusCode::kResourceExhausted) return false;
  bool available = answer.ok() && answer->found;
  netlink_probe.store(available ? Probe::kAvailable : Probe::kUnavailable,
                      std::memory_order_relaxed);
  return available;
}

}  // namespace

bool IsIPv4(const IPAddress& ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

IPAddress IPv4Loopback() {
  IPAddress ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = 127;
  ip[15] = 1;
  return ip;
}

absl::StatusOr<SplitAddress> splitNet(std::string_view address) {
  size_t last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return AddressError(address, "missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddressError(address, "missing port in address");
    if (end + 1 != last_colon) {
      if (address[end + 1] == ':') return AddressError(address, "too many colons in address");
      return AddressError(address, "missing port in address");
    }
    host = address.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos ||
        address.substr(end + 1).find_first_of("[]") != std::string_view::npos) {
      return AddressError(address, "unexpected bracket in address");
    }
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) {
      return AddressError(address, "too many colons in address");
    }
    if (address.find_first_of("[]") != std::string_view::npos) {
      return AddressError(address, "unexpected bracket in address");
    }
  }
  std::string_view port_text = address.substr(last_colon + 1);
  uint32_t port = 0;
  bool digits_only = !port_text.empty() && port_text.size() <= 5 &&
                     port_text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only ||
      !absl::SimpleAtoi(absl::string_view(port_text.data(), port_text.size()), &port) ||
      port > 65535) {
    return AddressError(address, "invalid port " + std::string(port_text));
  }
  SplitAddress split;
  split.ip = ParseIP(std::string(host));
  split.port = static_cast<uint16_t>(port);
  return split;
}

absl::StatusOr<std::vector<TcpTableEntry>> ParseTcpTable(std::string_view text,
                                                         TcpTableFamily family) {
  const char* path = family == TcpTableFamily::kIPv4 ? kTcpTablePath : kTcp6TablePath;
  std::vector<TcpTableEntry> entries;
  std::vector<absl::string_view> lines =
      absl::StrSplit(absl::string_view(text.data(), text.size()), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<absl::string_view> fields =
        absl::StrSplit(lines[i], absl::ByAnyChar(" \t\r\v\f"), absl::SkipEmpty());
    auto bad = [&](const char* what) {
      return absl::UnknownError(absl::StrFormat("%s line %d: %s: %s", path, i + 1, what,
                                                quorutils::Quote(View(lines[i]))));
    };
    if (fields.size() < 12) return bad("too few fields");
    TcpTableEntry entry;
    if (!ParseTableAddress(View(fields[1]), family, entry.local_ip, entry.local_port)) {
      return bad("bad local address");
    }
    if (!ParseTableAddress(View(fields[2]), family, entry.remote_ip, entry.remote_port)) {
      return bad("bad remote address");
    }
    uint32_t state;
    if (fields[3].empty() || fields[3].size() > 8 ||
        !ParseHex(View(fields[3]), fields[3].size(), state)) {
      return bad("bad state");
    }
    entry.state = static_cast<int>(state);
    if (fields[7].find_first_not_of("0123456789") != absl::string_view::npos ||
        !absl::SimpleAtoi(fields[7], &entry.uid)) {
      return bad("bad user id");
    }
    if (fields[9].find_first_not_of("0123456789") != absl::string_view::npos ||
        !absl::SimpleAtoi(fields[9], &entry.inode)) {
      return bad("bad inode");
    }
    entries.push_back(entry);
  }
  return entries;
}

absl::StatusOr<uint32_t> FindPeerUIDInTable(const std::vector<TcpTableEntry>& table,
                                            const SplitAddress& peer, uint16_t listen_port) {
  for (const TcpTableEntry& entry : table) {
    if (entry.state == kEstablished && peer.ip && entry.local_ip == *peer.ip &&
        entry.remote_port == listen_port && entry.local_port == peer.port) {
      return entry.uid;
    }
  }
  return absl::NotFoundError("");
}

absl::StatusOr<uint32_t> PeerUIDFromProcTable(const std::string& listener_address,
                                              const std::string& remote_address) {
  absl::StatusOr<Lookup> lookup = PrepareLookup(listener_address, remote_address);
  if (!lookup.ok()) return lookup.status();
  absl::StatusOr<std::string> text = ReadWhole(kTcpTablePath);
  if (!text.ok()) return text.status();
  absl::StatusOr<std::vector<TcpTableEntry>> table = ParseTcpTable(*text);
  if (!table.ok()) return table.status();
  absl::StatusOr<uint32_t> uid = FindPeerUIDInTable(*table, lookup->peer, lookup->listener.port);
  if (!uid.ok()) return NoEntryError(remote_address, lookup->listener.port);
  return uid;
}

absl::StatusOr<uint32_t> PeerUIDFromNetlink(const std::string& listener_address,
                                            const std::string& remote_address) {
  absl::StatusOr<Lookup> lookup = PrepareLookup(listener_address, remote_address);
  if (!lookup.ok()) return lookup.status();
  // The kernel finds a socket by its whole four-tuple, so the listener's own IPv4 address
  // stands in for the connection's remote address.
  if (!lookup->listener.ip || !IsIPv4(*lookup->listener.ip) ||
      std::all_of(lookup->listener.ip->begin() + 12, lookup->listener.ip->end(),
                  [](uint8_t b) { return b == 0; })) {
    return absl::UnavailableError("netlink: the listener has no IPv4 address of its own");
  }
  if (!NetlinkAvailable(lookup->listener)) {
    return absl::UnavailableError("netlink: socket diagnostics not available");
  }
  // Only the IPv4 table counts, so a peer that is not an IPv4 address has no entry.
  if (!lookup->peer.ip || !IsIPv4(*lookup->peer.ip)) {
    return NoEntryError(remote_address, lookup->listener.port);
  }
  absl::StatusOr<DiagAnswer> answer = AskSocketDiag(*lookup->peer.ip, lookup->peer.port,
                                                    *lookup->listener.ip, lookup->listener.port);
  if (!answer.ok()) return absl::UnavailableError(answer.status().message());
  // The kernel also answers with a socket in TIME_WAIT, a listener on the peer's port, or
  // the IPv6 socket of an IPv4-mapped client: none of these is in the IPv4 table as an
  // established connection.
  if (!answer->found || answer->family != AF_INET || answer->state != TCP_ESTABLISHED) {
    return NoEntryError(remote_address, lookup->listener.port);
  }
  return answer->uid;
}

std::optional<ListeningSocket> FindListenerInTables(const std::vector<TcpTableEntry>& ipv4,
                                                    const std::vector<TcpTableEntry>& ipv6,
                                                    const IPAddress& ip, uint16_t port) {
  IPAddress any_ipv4{};
  any_ipv4[10] = any_ipv4[11] = 0xff;
  const IPAddress any_ipv6{};
  auto find = [port](const std::vector<TcpTableEntry>& table,
                     const IPAddress& local) -> std::optional<ListeningSocket> {
    for (const TcpTableEntry& entry : table) {
      if (entry.state == kListening && entry.local_port == port && entry.local_ip == local) {
        return ListeningSocket{entry.uid, entry.inode};
      }
    }
    return std::nullopt;
  };
  // The kernel prefers a listener bound to the address itself over one bound to any
  // address, and for IPv4 one of its own family; an IPv6 listener on any address takes IPv4
  // connections too (the table does not say whether it is IPv6-only: counting it errs on
  // the side of refusing).
  std::vector<std::pair<const std::vector<TcpTableEntry>*, IPAddress>> order;
  if (IsIPv4(ip)) {
    order = {{&ipv4, ip}, {&ipv4, any_ipv4}, {&ipv6, ip}, {&ipv6, any_ipv6}};
  } else {
    order = {{&ipv6, ip}, {&ipv6, any_ipv6}};
  }
  for (const auto& [table, local] : order) {
    if (std::optional<ListeningSocket> found = find(*table, local)) return found;
  }
  return std::nullopt;
}

absl::StatusOr<std::optional<ListeningSocket>> FindListener(const IPAddress& ip, uint16_t port) {
  // Asked with the connecting end on the same address and no port, the kernel looks the
  // socket up as it would route a new connection: no established socket has remote port
  // 0, so it answers with the listener that would accept, bound to the address or to any
  // address, an IPv6 one that takes IPv4 connections included.
  absl::StatusOr<DiagAnswer> answer = AskSocketDiag(ip, port, ip, 0);
  if (answer.ok()) {
    if (!answer->found || answer->state != TCP_LISTEN) return std::nullopt;
    return ListeningSocket{answer->uid, answer->inode};
  }
  if (answer.status().code() != absl::StatusCode::kUnavailable) return answer.status();
  // Without the netlink service (a container, an emulator), the kernel's text tables.
  absl::StatusOr<std::string> ipv4_text = ReadWhole(kTcpTablePath);
  if (!ipv4_text.ok()) return ipv4_text.status();
  absl::StatusOr<std::vector<TcpTableEntry>> ipv4 = ParseTcpTable(*ipv4_text);
  if (!ipv4.ok()) return ipv4.status();
  std::vector<TcpTableEntry> ipv6;
  // A kernel without IPv6 has no such table.
  if (absl::StatusOr<std::string> ipv6_text = ReadWhole(kTcp6TablePath); ipv6_text.ok()) {
    absl::StatusOr<std::vector<TcpTableEntry>> parsed =
        ParseTcpTable(*ipv6_text, TcpTableFamily::kIPv6);
    if (!parsed.ok()) return parsed.status();
    ipv6 = *std::move(parsed);
  }
  return FindListenerInTables(*ipv4, ipv6, ip, port);
}

absl::StatusOr<std::optional<uint64_t>> FindConnectionInode(const IPAddress& local_ip,
                                                            uint16_t local_port,
                                                            const IPAddress& remote_ip,
                                                            uint16_t remote_port) {
  absl::StatusOr<DiagAnswer> answer = AskSocketDiag(local_ip, local_port, remote_ip, remote_port);
  if (answer.ok()) {
    if (!answer->found || answer->state != TCP_ESTABLISHED || answer->inode == 0) {
      return std::nullopt;
    }
    return answer->inode;
  }
  if (answer.status().code() != absl::StatusCode::kUnavailable) return answer.status();
  // Without the netlink service (a container, an emulator), the kernel's text tables.
  for (auto [path, family] : {std::pair{kTcpTablePath, TcpTableFamily::kIPv4},
                              std::pair{kTcp6TablePath, TcpTableFamily::kIPv6}}) {
    absl::StatusOr<std::string> text = ReadWhole(path);
    if (!text.ok()) continue;  // a kernel without IPv6 has no such table
    absl::StatusOr<std::vector<TcpTableEntry>> table = ParseTcpTable(*text, family);
    if (!table.ok()) return table.status();
    for (const TcpTableEntry& entry : *table) {
      if (entry.state == kEstablished && entry.local_ip == local_ip &&
          entry.local_port == local_port && entry.remote_ip == remote_ip &&
          entry.remote_port == remote_port && entry.inode != 0) {
        return entry.inode;
      }
    }
  }
  return std::nullopt;
}

absl::StatusOr<uint32_t> findPeerUID(const std::string& listener_address,
                                     const std::string& remote_address) {
  absl::StatusOr<uint32_t> uid = PeerUIDFromNetlink(listener_address, remote_address);
  if (uid.ok() || uid.status().code() != absl::StatusCode::kUnavailable) return uid;
  return PeerUIDFromProcTable(listener_address, remote_address);
}

}  // namespace portal_v1

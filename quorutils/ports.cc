// GetFreePort: a TCP port that nothing listens on, drawn at random from the ephemeral range
// (the system's choice when a few draws find none free).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

namespace quorutils {
namespace {

constexpr int kRandomPortAttempts = 8;

// The range the system draws ephemeral ports from.
std::pair<uint32_t, uint32_t> EphemeralPortRange() {
  std::pair<uint32_t, uint32_t> range{32768, 60999};
  if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    unsigned low = 0, high = 0;
    if (std::fscanf(file, "%u %u", &low, &high) == 2 && low > 0 && low <= high && high <= 65535) {
      range = {low, high};
    }
    std::fclose(file);
  }
  return range;
}

}  // namespace

absl::StatusOr<int> GetFreePort(const std::string& host) {
  std::string name = host.empty() ? "127.0.0.1" : host;
  // A bracketed IPv6 literal, as it appears before ":port".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::string address = absl::StrCat(host.empty() ? "127.0.0.1" : host, ":0");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  if (int rc = getaddrinfo(name.c_str(), "0", &hints, &results); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return absl::UnknownError(absl::StrCat("lookup ", name, ": ", reason));
  }
  // IPv4 first, as a listener for a loopback name is meant for 127.0.0.1.
  const addrinfo* chosen = results;
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (chosen == nullptr) {
    freeaddrinfo(results);
    return absl::UnknownError(absl::StrCat("lookup ", name, ": no address"));
  }

  sockaddr_storage address_copy{};
  std::memcpy(&address_copy, chosen->ai_addr, chosen->ai_addrlen);
  const socklen_t address_length = chosen->ai_addrlen;
  freeaddrinfo(results);

  // Binds and listens on `port` (0: the system's choice) and gives the port bound.
  auto try_port = [&](uint16_t port) -> absl::StatusOr<int> {
    sockaddr_storage candidate = address_copy;
    if (candidate.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&candidate)->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(&candidate)->sin_port = htons(port);
    }
    int fd = socket(candidate.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      return absl::UnknownError(
          absl::StrCat("listen tcp ", address, ": socket: ", ErrnoText(errno)));
    }
    // Without SO_REUSEADDR: a port that connections of the past still hold (TIME_WAIT) is
    // passed over, since a server that binds without it could not take that port.
    const char* step = nullptr;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&candidate), address_length) != 0) {
      step = "bind";
    } else if (listen(fd, 1) != 0) {
      step = "listen";
    }
    if (step != nullptr) {
      int error = errno;
      close(fd);
      return absl::UnknownError(
          absl::StrCat("listen tcp ", address, ": ", step, ": ", ErrnoText(error)));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      int error = errno;
      close(fd);
      return absl::UnknownError(absl::StrCat("getsockname: ", ErrnoText(error)));
    }
    close(fd);
    if (bound.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  };

  // A port drawn at random from the ephemeral range first: the system's own choice follows
  // a pattern that another local user can steer, and a port nobody can guess is one fewer
  // way to be listening there first (the daemon checks the listener anyway).
  auto [low, high] = EphemeralPortRange();
  for (int attempt = 0; attempt < kRandomPortAttempts && high > low; ++attempt) {
    uint32_t draw = 0;
    if (getrandom(&draw, sizeof draw, 0) != sizeof draw) break;
    absl::StatusOr<int> port = try_port(static_cast<uint16_t>(low + draw % (high - low + 1)));
    if (port.ok()) return port;
  }
  return try_port(0);
}

}  // namespace quorutils

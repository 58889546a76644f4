// GetFreePort: a TCP port that nothing listens on, as the system chooses it.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

namespace quorutils {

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

  int fd = socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    int error = errno;
    freeaddrinfo(results);
    return absl::UnknownError(absl::StrCat("listen tcp ", address, ": socket: ", ErrnoText(error)));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const char* step = nullptr;
  if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) {
    step = "bind";
  } else if (listen(fd, 1) != 0) {
    step = "listen";
  }
  freeaddrinfo(results);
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
}

}  // namespace quorutils

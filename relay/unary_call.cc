#include "relay/unary_call.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "relay/h2_client.h"
#include "relay/limits.h"

namespace relay {
namespace {

constexpr char kDefaultPort[] = "443";

// One address to try, and its name in gRPC's texts ("ipv4:127.0.0.1:1", "unix:/path").
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string name;
};

// The host and port of "host:port", "[v6]:port", "host" or "v6" (more than one colon and no
// brackets: all host), as gRPC splits them.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  port = kDefaultPort;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) return false;
    port = std::string(rest.substr(1));
    return true;
  }
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    return !port.empty();
  }
  host = std::string(text);
  return !host.empty();
}

Address FromSockaddr(const sockaddr* address, socklen_t length) {
  Address out;
  std::memcpy(&out.storage, address, length);
  out.length = length;
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
    out.name = absl::StrCat("ipv4:", host, ":", ntohs(v4->sin_port));
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    // gRPC writes the address as a URI, its brackets escaped.
    out.name = absl::StrCat("ipv6:%5B", host, "%5D:", ntohs(v6->sin6_port));
  }
  return out;
}

// An address literal, read strictly (never inet_aton's loose forms: gRPC takes those for
// names).
std::optional<Address> Literal(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  in6_addr ignored;
  if (inet_pton(AF_INET, host.c_str(), &ignored) != 1 &&
      inet_pton(AF_INET6, host.c_str(), &ignored) != 1) {
    return std::nullopt;
  }
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  Address out = FromSockaddr(found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return out;
}

absl::Status ResolutionFailed(const std::string& name, const std::string& why) {
  return absl::UnavailableError(absl::StrCat("DNS resolution failed for ", name, ": ", why));
}

// The addresses of `target`, and the authority its calls name.
absl::StatusOr<std::vector<Address>> Resolve(std::string_view target, std::string& authority) {
  if (target.starts_with("unix:")) {
    std::string_view path = target.substr(5);
    if (path.starts_with("//")) path.remove_prefix(2);
    Address out;
    auto* un = reinterpret_cast<sockaddr_un*>(&out.storage);
    if (path.empty() || path.size() >= sizeof(un->sun_path)) {
      return absl::UnavailableError(absl::StrCat("bad unix address ", std::string(target)));
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    out.length = sizeof(sockaddr_un);
    out.name = std::string(target);
    authority = "localhost";
    return std::vector<Address>{std::move(out)};
  }
  bool literal_only = false;
  std::string_view rest = target;
  if (rest.starts_with("dns:///")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("dns:")) {
    rest.remove_prefix(4);
  } else if (rest.starts_with("ipv4:") || rest.starts_with("ipv6:")) {
    rest.remove_prefix(5);
    literal_only = true;
  }
  authority = std::string(rest);
  std::string host, port;
  if (!SplitHostPort(rest, host, port)) {
    return ResolutionFailed(authority, "unparseable host:port");
  }
  if (std::optional<Address> address = Literal(host, port)) {
    return std::vector<Address>{std::move(*address)};
  }
  in_addr loose;
  if (literal_only || inet_aton(host.c_str(), &loose) != 0) {
    return ResolutionFailed(authority, "Domain name not found");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    return ResolutionFailed(authority,
                            error == EAI_NONAME ? "Domain name not found" : gai_strerror(error));
  }
  std::vector<Address> out;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
      out.push_back(FromSockaddr(entry->ai_addr, entry->ai_addrlen));
    }
  }
  freeaddrinfo(found);
  if (out.empty()) return ResolutionFailed(authority, "Domain name not found");
  return out;
}

// A connected socket to the first of `addresses` that takes one.
absl::StatusOr<int> Connect(const std::vector<Address>& addresses) {
  std::string last_error;
  for (const Address& address : addresses) {
    int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = absl::StrCat(address.name, ": ", std::strerror(errno));
      continue;
    }
    timeval limit{kCallOnceConnectTimeout.count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    int result;
    do {
      result = connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      timeval none{0, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
      int one = 1;
      if (address.storage.ss_family != AF_UNIX) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      return fd;
    }
    int error = errno == EINPROGRESS || errno == EAGAIN ? ETIMEDOUT : errno;
    close(fd);
    last_error = address.storage.ss_family == AF_UNIX
                     ? absl::StrCat(address.name, ": ", std::strerror(error))
                     : absl::StrCat(address.name,
                                    ": Failed to connect to remote host: ", std::strerror(error));
  }
  return absl::UnavailableError(
      absl::StrCat("failed to connect to all addresses; last error: UNKNOWN: ", last_error));
}

// What the one call hears.
class Answer : public H2CallObserver {
 public:
  void OnHeaders(grpcwire::Metadata) override {}
  void OnMessage(std::string message) override {
    if (!message_) message_ = std::move(message);
  }
  void OnClose(grpcwire::CallStatus status) override { status_ = std::move(status); }

  bool closed() const { return status_.has_value(); }
  absl::StatusOr<std::string> Result() {
    if (!status_) return absl::UnavailableError("Socket closed");
    if (status_->code != absl::StatusCode::kOk)
      return absl::Status(status_->code, status_->message);
    // A unary answer with no message is gRPC's protocol error.
    if (!message_) return absl::InternalError("No message returned for unary request");
    return std::move(*message_);
  }

 private:
  std::optional<std::string> message_;
  std::optional<grpcwire::CallStatus> status_;
};

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

absl::StatusOr<std::string> CallOnce(std::string_view target, std::string_view path,
                                     std::string request) {
  std::string authority;
  absl::StatusOr<std::vector<Address>> addresses = Resolve(target, authority);
  if (!addresses.ok()) return addresses.status();
  absl::StatusOr<int> fd = Connect(*addresses);
  if (!fd.ok()) return fd.status();

  H2Client codec(authority);
  Answer answer;
  absl::StatusOr<int32_t> id = codec.Open(H2CallRequest{path, {}, std::nullopt}, &answer);
  if (!id.ok()) return id.status();
  codec.Send(*id, std::move(request), /*last=*/true);
  std::string out;
  std::vector<char> buffer(kCallOnceReadBytes);
  while (!answer.closed()) {
    out.clear();
    if (absl::Status taken = codec.TakeOutput(out); !taken.ok()) break;  // the call is told
    if (!out.empty() && !SendAll(*fd, out)) {
      codec.Fail(absl::UnavailableError("Broken pipe"));
      break;
    }
    if (answer.closed()) break;
    ssize_t n = recv(*fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      codec.Fail(absl::UnavailableError("Socket closed"));
      break;
    }
    (void)codec.Receive(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  // Left open (see the header): its descriptor is closed on exec, so no child inherits it.
  return answer.Result();
}

}  // namespace relay

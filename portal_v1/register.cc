// The daemon's start-up, its announcement to the bootstrap and the address helpers they
// share; register.h lists the jobs.
#include "portal_v1/register.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "bootstrap.pb.h"
#include "portal_v1/portal_v1.h"
#include "quorutils/other.h"
#include "relay/unary_call.h"

namespace portal_v1 {
namespace {

// The contract's line first; then, for whoever ran the daemon by hand, what to do instead.
constexpr char kNotStartedByBootstrap[] =
    "仅供orbel.bootstrap调用。\n"
    "portal_v1 is started by a bootstrap, which sets QUOR_ORBEL_BOOTSTRAP_ADDR: run "
    "\"bootstrap -- portal_v1\" (bootstrap --help says more), or start the orbel-portal service";

constexpr char kAttachProxyPath[] = "/quor.orbel.bootstrap/AttachProxy";

}  // namespace

absl::StatusOr<std::string> LocalAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return absl::UnknownError(absl::StrCat("getsockname: ", std::strerror(errno)));
  }
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
  return absl::StrCat(host, ":", ntohs(address.sin_port));
}

absl::Status reportRuntimeInfo(const std::string& bootstrap_addr,
                               const std::vector<std::string>& addrs) {
  quor::orbel::RuntimeInfo info;
  for (const std::string& addr : addrs) info.add_addrs(addr);
  info.set_platform(kPlatform);
  if (const char* hash = std::getenv("QUOR_ORBEL_BOOTSTRAP_HASH"); hash != nullptr) {
    info.set_hash(hash);
  }
  // No proxy from the environment is ever used: the call goes straight to the target. The
  // answer is not read; only a failure matters.
  absl::StatusOr<std::string> answer =
      relay::CallOnce(bootstrap_addr, kAttachProxyPath, info.SerializeAsString());
  if (!answer.ok()) {
    return absl::Status(answer.status().code(), quorutils::GrpcErrorText(answer.status()));
  }
  return absl::OkStatus();
}

absl::Status RegisterProxy(int listen_fd, const RegisterCallback& register_callback,
                           grpcwire::CallHandler& handler, grpcweb::ServerOptions options) {
  const char* bootstrap_addr = std::getenv("QUOR_ORBEL_BOOTSTRAP_ADDR");
  if (bootstrap_addr == nullptr || absl::string_view(bootstrap_addr).empty() ||
      absl::string_view(bootstrap_addr) == "0") {
    close(listen_fd);
    return absl::UnknownError(kNotStartedByBootstrap);
  }
  if (absl::Status registered = register_callback(); !registered.ok()) {
    close(listen_fd);
    return registered;
  }
  absl::StatusOr<std::string> local_address = LocalAddress(listen_fd);
  if (!local_address.ok()) {
    close(listen_fd);
    return local_address.status();
  }
  // The front door takes the listener now but accepts nothing before Run: connections that
  // arrive while the daemon announces itself wait in the socket's queue.
  absl::StatusOr<std::unique_ptr<grpcweb::Server>> server =
      grpcweb::Server::Create(listen_fd, handler, std::move(options));
  if (!server.ok()) return server.status();

  if (absl::Status reported =
          reportRuntimeInfo(bootstrap_addr, {absl::StrCat("http://", *local_address)});
      !reported.ok()) {
    return reported;
  }
  return (*server)->Run();
}

}  // namespace portal_v1

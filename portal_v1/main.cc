// portal_v1: the app proxy daemon. Started by the bootstrap, configured only through its
// environment; takes no arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "grpcweb/server.h"
#include "portal_v1/appmeta.h"
#include "portal_v1/portal_v1.h"
#include "portal_v1/register.h"

namespace {

[[noreturn]] void Fail(absl::string_view text) {
  portal_v1::WriteLine(STDERR_FILENO, std::string_view(text.data(), text.size()));
  _exit(1);  // other threads are running: no static destructors
}

// Every connection and every orbel's debug file costs a descriptor; the soft limit is
// often far below what the administrator allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

absl::StatusOr<int> ListenOnLoopback() {
  auto failure = [](absl::string_view step) {
    return absl::UnknownError(
        absl::StrCat("listen tcp 127.0.0.1:0: ", step, ": ", std::strerror(errno)));
  };
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    absl::Status status = failure("bind");
    close(fd);
    return status;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    absl::Status status = failure("listen");
    close(fd);
    return status;
  }
  return fd;
}

}  // namespace

int main() {
#ifdef NDEBUG
  // Debian's abseil checks every mutex acquisition of gRPC's for lock-order cycles, which
  // costs each relayed call measurably; a debug build keeps the check.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  RaiseOpenFileLimit();

  absl::StatusOr<int> listener = ListenOnLoopback();
  if (!listener.ok()) Fail(listener.status().message());
  absl::StatusOr<std::string> local_address = portal_v1::LocalAddress(*listener);
  if (!local_address.ok()) Fail(local_address.status().message());

  absl::StatusOr<portal_v1::ProxyServiceSettings> settings =
      portal_v1::SettingsFromEnvironment(*local_address);
  if (!settings.ok()) Fail(settings.status().message());
  grpcweb::ServerOptions options;
  options.origins = settings->origins;
  // Created once; lives as long as the process.
  auto* service = new portal_v1::ProxyService(*std::move(settings));

  auto register_callback = [&local_address]() {
    portal_v1::WriteLine(absl::StrCat("Register OrbelProxy at ", *local_address));
    return absl::OkStatus();
  };
  absl::Status ended =
      portal_v1::RegisterProxy(*listener, register_callback, *service, std::move(options));
  Fail(ended.message());
}

// portal_v1: the app proxy daemon. Started by the bootstrap, configured only through its
// environment; of its arguments it reads only --help and --version.
#include <arpa/inet.h>
#include <malloc.h>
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
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "grpcweb/server.h"
#include "portal_v1/control.h"
#include "portal_v1/denylist.h"
#include "portal_v1/log.h"
#include "portal_v1/portal_v1.h"
#include "portal_v1/register.h"

namespace {

[[noreturn]] void Fail(absl::string_view text) {
  portal_v1::WriteLine(STDERR_FILENO, std::string_view(text.data(), text.size()));
  _exit(1);  // other threads are running: no static destructors
}

// glibc gives freed memory at the top of an arena back to the kernel once it passes 128 KiB,
// so the next burst of messages faults every page in again (and each give-back flushes the
// other cores' TLBs). With gRPC's client in the relay, on a stream of 16 KiB answers, that
// was over half of the relay's time. Free memory up to this much is kept for reuse instead;
// 4 MiB was not enough to matter, 32 MiB doubled the stream's rate. What it costs is memory
// not in use while the daemon is busy: after load over a thousand orbels, about 32 MiB free
// beside 4 MiB in use, over the I/O threads' arenas. The relay gives it back once its last
// orbel connection has closed for idleness (relay/orbel_link.cc).
constexpr int kKeptFreeMemoryBytes = 32 * 1024 * 1024;

// Every connection and every orbel's debug file costs a descriptor; the soft limit is
// often far below what the administrator allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

constexpr char kListenAddrVariable[] = "QUOR_ORBEL_LISTEN_ADDR";

constexpr char kUsage[] =
    "Usage: portal_v1 [--help | --version]\n"
    "\n"
    "The app proxy daemon: serves gRPC-Web and gRPC over WebSocket to web pages and relays\n"
    "their calls to orbels it starts as the calling user. It runs the orbels' executables\n"
    "for " ORBEL_PLATFORM
    ", the platform it was built for. It is started by a bootstrap and\n"
    "configured only through its environment:\n"
    "  QUOR_ORBEL_BOOTSTRAP_ADDR   the bootstrap's gRPC address (host:port); required\n"
    "  QUOR_ORBEL_BOOTSTRAP_HASH   passed to the bootstrap unchanged\n"
    "  QUOR_ORBEL_LISTEN_ADDR      where to listen, 127.x.x.x:PORT; unset: 127.0.0.1 and a\n"
    "                              free port (a service uses 127.0.0.1:7891)\n"
    "  QUOR_ORBEL_ALLOWED_ORIGINS  page origins allowed to use the daemon, comma-separated\n"
    "                              or *; unset: http(s) pages of 127.0.0.1, localhost, [::1]\n"
    "  QUOR_ORBEL_ROOT_HASHES      SHA-256 digests of orbels that may run as user 0\n"
    "                              (an MD5 digest there is refused)\n"
    "  QUOR_ORBEL_CACHE_DIR        the executable cache (default /var/cache/orbel/Orbels)\n"
    "  QUOR_ORBEL_CACHE_MAX_BYTES  size bound of the cache (default 2147483648, 2 GiB)\n"
    "  QUOR_ORBEL_CACHE_MAX_BYTES_PER_ORIGIN  one site's share (default 536870912, 512 MiB)\n"
    "  QUOR_ORBEL_MAX_DOWNLOADS    downloads at once, one per site (default 4)\n"
    "  QUOR_ORBEL_DOWNLOAD_TIMEOUT_S  time limit of one download in seconds (default 600)\n"
    "  QUOR_ORBEL_CONTROL_SOCKET   the Unix socket orbelctl talks to (default\n"
    "                              /run/orbel/control.sock); empty: none\n"
    "  QUOR_ORBEL_DENY_FILE        digests of orbels never downloaded or started, kept by\n"
    "                              orbelctl deny/allow (default /var/lib/orbel/denied);\n"
    "                              empty: kept in memory only\n"
    "  QUOR_ORBEL_MAX_CONNECTIONS_PER_USER  connections one calling user may hold (default\n"
    "                              512, at most half of what all users may hold together)\n"
    "  QUOR_ORBEL_DESCRIPTOR_RESERVE  descriptors no connection may take (default 1024)\n"
    "  QUOR_ORBEL_HEADER_TIMEOUT_S time for a request's header block (default 60)\n"
    "  QUOR_ORBEL_IDLE_TIMEOUT_S   time a keep-alive connection may idle (default 75)\n"
    "  TMPDIR                      where debug output goes: $TMPDIR/orbel.debug/UID/NAME.log\n"
    "                              (UID-as-0/ for a root orbel); emptied when an orbel starts\n"
    "Log lines go to standard output; start-up failures to standard error.\n";

// The listening address: QUOR_ORBEL_LISTEN_ADDR when set (a fixed port for a service, so
// that pages know where to find the daemon), else the loopback address and a port the
// kernel picks. Only loopback addresses are taken: the daemon finds its callers among
// this machine's sockets, and pages of other machines must never reach it.
absl::StatusOr<sockaddr_in> ListenAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* setting = std::getenv(kListenAddrVariable);
  if (setting == nullptr || *setting == '\0') return address;
  const std::string_view text = setting;
  auto refuse = [&text]() {
    return absl::InvalidArgumentError(
        absl::StrCat(kListenAddrVariable, "=\"", std::string(text),
                     "\": want a loopback IPv4 address and a port, e.g. 127.0.0.1:7891"));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    return refuse();
  }
  if (port_text.empty() || port_text.size() > 5) return refuse();
  unsigned port = 0;
  for (char c : port_text) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return refuse();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return refuse();
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

absl::StatusOr<int> Listen(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
  const std::string name = absl::StrCat(host, ":", ntohs(address.sin_port));
  auto failure = [&name](absl::string_view step) {
    return absl::UnknownError(
        absl::StrCat("listen tcp ", name, ": ", step, ": ", std::strerror(errno)));
  };
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  // A fixed port must be usable again at once when a service restarts.
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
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

void WriteAndExit(std::string_view text) {
  portal_v1::WriteLine(STDOUT_FILENO, text);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") WriteAndExit(std::string_view(kUsage, sizeof(kUsage) - 2));
    if (arg == "--version") WriteAndExit("portal_v1 " ORBEL_VERSION);
  }
#ifdef NDEBUG
  // Debian's abseil checks every mutex acquisition of gRPC's (a launch's dial, the
  // registration) for lock-order cycles at a measurable cost; a debug build keeps the check.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  mallopt(M_TRIM_THRESHOLD, kKeptFreeMemoryBytes);
  RaiseOpenFileLimit();

  absl::StatusOr<sockaddr_in> listen_address = ListenAddress();
  if (!listen_address.ok()) Fail(listen_address.status().message());
  absl::StatusOr<int> listener = Listen(*listen_address);
  if (!listener.ok()) Fail(listener.status().message());
  absl::StatusOr<std::string> local_address = portal_v1::LocalAddress(*listener);
  if (!local_address.ok()) Fail(local_address.status().message());

  absl::StatusOr<portal_v1::ProxyServiceSettings> settings =
      portal_v1::SettingsFromEnvironment(*local_address);
  if (!settings.ok()) Fail(settings.status().message());
  const char* deny_file = std::getenv(portal_v1::kDenyFileVariable);
  absl::StatusOr<std::unique_ptr<portal_v1::DenyList>> denylist =
      portal_v1::DenyList::Load(deny_file != nullptr ? deny_file : portal_v1::kDefaultDenyFile);
  if (!denylist.ok()) Fail(denylist.status().message());
  settings->denylist = *std::move(denylist);
  grpcweb::ServerOptions options;
  options.origins = settings->origins;
  options.header_timeout = settings->header_timeout;
  options.idle_timeout = settings->idle_timeout;
  rlimit open_files{};
  getrlimit(RLIMIT_NOFILE, &open_files);
  options.admit =
      portal_v1::AdmitByUser(std::make_shared<portal_v1::ConnectionLimit>(
                                 settings->max_connections_per_user, settings->descriptor_reserve,
                                 static_cast<size_t>(open_files.rlim_cur)),
                             *local_address);
  // Created once; lives as long as the process.
  auto* service = new portal_v1::ProxyService(*std::move(settings));

  // Without it nobody could see or stop what runs, but every page still works: a failure
  // is said, not fatal.
  const char* control = std::getenv(portal_v1::kControlSocketVariable);
  std::string control_path = control != nullptr ? control : portal_v1::kDefaultControlSocket;
  if (!control_path.empty()) {
    absl::Status listening = portal_v1::StartControlSocket(
        control_path,
        {service->instances(), *service->settings().denylist, service->register_lock()});
    if (!listening.ok()) {
      portal_v1::WriteLine(STDERR_FILENO,
                           absl::StrCat("OrbelProxy: no control socket: ", listening.message()));
    }
  }

  auto register_callback = [&local_address]() {
    portal_v1::WriteLine(absl::StrCat("Register OrbelProxy at ", *local_address));
    return absl::OkStatus();
  };
  absl::Status ended =
      portal_v1::RegisterProxy(*listener, register_callback, *service, std::move(options));
  Fail(ended.message());
}

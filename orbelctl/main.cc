// orbelctl: sees and stops what the daemon runs. It sends its arguments as one request line
// to the daemon's control socket and prints the answer; the daemon decides what the asking
// user may see and do (portal_v1/control.h).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "portal_v1/control.h"
#include "quorutils/file.h"

namespace {

constexpr char kUsage[] =
    "Usage: orbelctl COMMAND\n"
    "\n"
    "Sees and stops the orbels that the daemon portal_v1 runs. A user sees and stops their\n"
    "own; root sees and stops everyone's, and alone may deny or allow an orbel.\n"
    "  list           every running instance: its ID, user, app, digest, the page origin\n"
    "                 that started it, pid, start, calls and last call (UTC)\n"
    "  stop ID        stops the instance ID (SIGTERM, then SIGKILL after 2 s)\n"
    "  deny DIGEST    root: the orbel of this MD5 digest is never downloaded or started\n"
    "                 again, and its running instances stop; kept across restarts\n"
    "  allow DIGEST   root: undoes a deny\n"
    "  denied         the digests denied on this machine\n"
    "The daemon's socket: $QUOR_ORBEL_CONTROL_SOCKET, else /run/orbel/control.sock.\n";

int Fail(const std::string& text, int status) {
  quorutils::WriteLine(STDERR_FILENO, "orbelctl: " + text);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    quorutils::WriteAll(argc < 2 ? STDERR_FILENO : STDOUT_FILENO, kUsage);
    return argc < 2 ? 2 : 0;
  }
  std::string request;
  for (int i = 1; i < argc; ++i) {
    if (std::strchr(argv[i], '\n') != nullptr) return Fail("an argument holds a line break", 2);
    request += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  request += "\n";

  const char* setting = std::getenv(portal_v1::kControlSocketVariable);
  std::string path =
      setting != nullptr && *setting != '\0' ? setting : portal_v1::kDefaultControlSocket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Fail("socket path too long: " + path, 2);
  path.copy(address.sun_path, path.size());
  quorutils::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail("cannot reach the daemon at " + path + ": " + std::strerror(errno), 2);
  }
  // Only the daemon (root, or this user's own daemon) is believed: anyone else listening
  // there is not asked.
  ucred server{};
  socklen_t length = sizeof server;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 ||
      (server.uid != 0 && server.uid != geteuid())) {
    return Fail(path + " belongs to user " + std::to_string(server.uid) + ", not the daemon", 2);
  }
  if (quorutils::WriteAll(fd.get(), request) != 0) {
    return Fail("cannot send to the daemon: " + std::string(std::strerror(errno)), 2);
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  size_t newline = answer.find('\n');
  std::string verdict = answer.substr(0, newline);
  std::string text = newline == std::string::npos ? "" : answer.substr(newline + 1);
  if (verdict == "ok") {
    quorutils::WriteAll(STDOUT_FILENO, text);
    return 0;
  }
  if (verdict == "error") {
    quorutils::WriteAll(STDERR_FILENO, "orbelctl: " + text);
    return 1;
  }
  return Fail("the daemon gave no answer", 2);
}

// The front door as a client reaches it: each input is written to a new loopback
// connection of a real server (gRPC-Web, CORS, WebSocket upgrades and all), the connection
// is half-closed, and the server must answer what it can and close within a bounded time.
// Behind the server, handlers that echo, fail at once, or finish without reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "grpcweb/server.h"

namespace {

// Calls end on their own whatever the client does: an echo that stops at the first failed
// read, an immediate failure, and an answer that never reads the body.
class FuzzHandler final : public grpcwire::CallHandler {
 public:
  void Handle(std::shared_ptr<grpcwire::ServerCall> call) override {
    if (call->method() == "/fuzz.Service/Fail") {
      call->Finish(grpcwire::CallStatus::FromStatus(absl::NotFoundError("no")));
      return;
    }
    if (call->method() == "/fuzz.Service/Early") {
      call->Write("early", [call](bool) { call->Finish({}); });
      return;
    }
    Echo(std::move(call));
  }

 private:
  static void Echo(std::shared_ptr<grpcwire::ServerCall> call) {
    call->Read([call](absl::StatusOr<std::optional<std::string>> message) {
      if (!message.ok()) return call->Finish(grpcwire::CallStatus::FromStatus(message.status()));
      if (!message->has_value()) return call->Finish({});
      call->Write(**message, [call](bool ok) {
        if (ok) Echo(call);
      });
    });
  }
};

uint16_t StartServer() {
  static FuzzHandler handler;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listening socket");
    std::abort();
  }
  grpcweb::ServerOptions options;
  options.threads = 2;
  options.websocket_ping_interval = std::chrono::milliseconds(0);
  auto server = grpcweb::Server::Create(fd, handler, options);
  if (!server.ok()) std::abort();
  // Serves for the life of the process.
  std::thread([server = std::move(*server)]() mutable { (void)server->Run(); }).detach();
  return ntohs(address.sin_port);
}

// connect(2), which a signal (libFuzzer's own timers) may interrupt: the connection then
// goes on being made, and its outcome is read once the socket is writable.
bool Connect(int fd, const sockaddr_in& address) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd writable{fd, POLLOUT, 0};
  while (poll(&writable, 1, 10000) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = StartServer();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || !Connect(fd, address)) {
    std::perror("connect");
    std::abort();
  }
  // Write and read together, so that a server answering before the whole input is in never
  // blocks either side.
  size_t sent = 0;
  bool write_open = true;
  char buffer[65536];
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (write_open && sent == size) {
      shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd watch{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "the server neither answered nor closed within 10 s\n");
      std::abort();
    }
    if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    if (watch.revents & POLLIN || watch.revents & (POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;  // closed (or reset): the server is done with this connection
    }
    if (write_open && (watch.revents & POLLOUT)) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN) {
        shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
  }
  close(fd);
  return 0;
}

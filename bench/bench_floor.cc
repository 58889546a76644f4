// The floor of what a relay can cost here: a relay that parses nothing. It accepts on
// 127.0.0.1:PORT, connects each accepted socket to the backend and moves bytes both ways
// as they come, one thread, no buffering beyond one read. bench/run puts it between h2load
// and the same orbel as the daemon, so that the daemon's figures can be read against what
// the two extra loopback hops alone cost.
//
// usage: bench_floor PORT BACKEND_PORT        (both on 127.0.0.1; prints "listening" when ready)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr int kMaxEvents = 64;

// One direction of a pair: what was read from `from` and not yet taken by `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::string pending;
  size_t sent = 0;
};

// An accepted connection and its connection to the backend; each socket's events name the
// direction that reads it.
struct Pair {
  Direction up;    // client to backend
  Direction down;  // backend to client
  bool closed = false;
};

int epoll_fd = -1;
std::unordered_map<int, std::shared_ptr<Pair>> pairs;  // by either of its sockets

void Fatal(const char* what) {
  std::fprintf(stderr, "bench_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The events a socket waits for: readable while its direction has nothing pending, and
// writable while the other direction's bytes wait for it.
void Arm(Pair& pair, int fd, int op) {
  const Direction& reads = pair.up.from == fd ? pair.up : pair.down;
  const Direction& writes = pair.up.to == fd ? pair.up : pair.down;
  epoll_event event{};
  event.data.fd = fd;
  if (reads.pending.empty()) event.events |= EPOLLIN;
  if (!writes.pending.empty()) event.events |= EPOLLOUT;
  epoll_ctl(epoll_fd, op, fd, &event);
}

void Close(const std::shared_ptr<Pair>& pair) {
  if (pair->closed) return;
  pair->closed = true;
  for (int fd : {pair->up.from, pair->up.to}) {
    pairs.erase(fd);
    close(fd);  // leaves the epoll set with it
  }
}

// Writes what is pending; true when all of it went out.
bool Flush(Direction& direction, bool& failed) {
  while (direction.sent < direction.pending.size()) {
    ssize_t n = send(direction.to, direction.pending.data() + direction.sent,
                     direction.pending.size() - direction.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      failed = true;
      return false;
    }
    direction.sent += static_cast<size_t>(n);
  }
  direction.pending.clear();
  direction.sent = 0;
  return true;
}

void OnReadable(const std::shared_ptr<Pair>& pair, Direction& direction) {
  static char buffer[kReadBytes];
  ssize_t n = recv(direction.from, buffer, sizeof(buffer), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return Close(pair);
  direction.pending.assign(buffer, static_cast<size_t>(n));
  bool failed = false;
  if (Flush(direction, failed)) return;
  if (failed) return Close(pair);
  Arm(*pair, direction.from, EPOLL_CTL_MOD);
  Arm(*pair, direction.to, EPOLL_CTL_MOD);
}

void OnWritable(const std::shared_ptr<Pair>& pair, Direction& direction) {
  bool failed = false;
  if (!Flush(direction, failed)) {
    if (failed) Close(pair);
    return;
  }
  Arm(*pair, direction.from, EPOLL_CTL_MOD);
  Arm(*pair, direction.to, EPOLL_CTL_MOD);
}

void Accept(int listener, int backend_port) {
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    // A blocking connect: loopback answers at once, and the floor has nothing else to do.
    int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(backend_port);
    if (backend < 0 ||
        connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::fprintf(stderr, "bench_floor: connect: %s\n", std::strerror(errno));
      close(client);
      if (backend >= 0) close(backend);
      continue;
    }
    fcntl(backend, F_SETFL, fcntl(backend, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(backend, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto pair = std::make_shared<Pair>();
    pair->up = {client, backend, {}, 0};
    pair->down = {backend, client, {}, 0};
    pairs[client] = pair;
    pairs[backend] = pair;
    Arm(*pair, client, EPOLL_CTL_ADD);
    Arm(*pair, backend, EPOLL_CTL_ADD);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_floor PORT BACKEND_PORT\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int backend_port = std::atoi(argv[2]);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = Loopback(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fatal("bind");
  if (listen(listener, 1024) != 0) Fatal("listen");
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event);
  std::printf("listening\n");
  std::fflush(stdout);

  epoll_event events[kMaxEvents];
  for (;;) {
    int count = epoll_wait(epoll_fd, events, kMaxEvents, -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Fatal("epoll_wait");
    for (int i = 0; i < count; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        Accept(listener, backend_port);
        continue;
      }
      auto found = pairs.find(fd);
      if (found == pairs.end()) continue;  // closed earlier in this batch
      std::shared_ptr<Pair> pair = found->second;
      Direction& reads = pair->up.from == fd ? pair->up : pair->down;
      Direction& writes = pair->up.to == fd ? pair->up : pair->down;
      if (events[i].events & EPOLLOUT) OnWritable(pair, writes);
      if (pair->closed) continue;
      if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      if (reads.pending.empty()) {
        OnReadable(pair, reads);
      } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
        Close(pair);  // the peer is gone with bytes still owed to the other side
      }
    }
  }
}

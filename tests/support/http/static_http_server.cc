#include "tests/support/http/static_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orbel_test {
namespace {

// A trickle stops by itself after this long even when nobody hangs up.
constexpr std::chrono::seconds kLongestTrickle{30};
// A request head longer than this is not answered.
constexpr size_t kMaxRequestHeadBytes = 64 * 1024;

bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The request target of a head beginning "GET /path HTTP/1.1"; empty when there is none.
std::string RequestTarget(const std::string& head) {
  size_t start = head.find(' ');
  if (start == std::string::npos) return {};
  size_t end = head.find(' ', start + 1);
  if (end == std::string::npos) return {};
  return head.substr(start + 1, end - start - 1);
}

}  // namespace

StaticHttpServer::StaticHttpServer(const std::string& host)
    : StaticHttpServer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), host) {}

StaticHttpServer::StaticHttpServer(int socket_fd, const std::string& host) : host_(host) {
  listen_fd_ = socket_fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("static HTTP server: not a loopback address: " + host);
  }
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("static HTTP server: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

StaticHttpServer::~StaticHttpServer() { Stop(); }

void StaticHttpServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
    // Wakes connections that wait for a request or send to a client that reads nothing.
    for (int fd : open_connections_) shutdown(fd, SHUT_RDWR);
  }
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  for (std::thread& connection : connections_) connection.join();
}

void StaticHttpServer::Serve(const std::string& target, StaticResponse response) {
  std::lock_guard lock(mutex_);
  responses_[target] = std::move(response);
}

std::string StaticHttpServer::origin() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

std::vector<std::string> StaticHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool StaticHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
}

void StaticHttpServer::Release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void StaticHttpServer::Accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_connections_.insert(fd);
    connections_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

void StaticHttpServer::EndConnection(int fd) {
  std::lock_guard lock(mutex_);
  open_connections_.erase(fd);
  close(fd);
}

void StaticHttpServer::ServeConnection(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = head.size() > kMaxRequestHeadBytes ? 0 : recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EndConnection(fd);
    head.append(buffer, static_cast<size_t>(n));
  }
  std::string target = RequestTarget(head);

  StaticResponse response;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(target);
    changed_.notify_all();
    auto found = responses_.find(target);
    if (found == responses_.end()) {
      response.status = 404;
      response.reason = "Not Found";
      response.body = "404 page not found\n";
    } else {
      response = found->second;
    }
    if (response.hold) changed_.wait(lock, [&] { return released_ || stopping_; });
  }

  std::string answer_head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason +
                            "\r\nContent-Type: application/octet-stream\r\n";
  for (const auto& [name, value] : response.headers) answer_head += name + ": " + value + "\r\n";
  // RFC 9110, section 8.6: no Content-Length in a 204 answer.
  if (response.send_length && response.status != 204) {
    answer_head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  answer_head += "Connection: close\r\n\r\n";
  bool ok = SendAll(fd, answer_head);
  std::string_view body = response.body;
  switch (response.mode) {
    case StaticResponse::Mode::kWhole:
      if (ok) SendAll(fd, body);
      break;
    case StaticResponse::Mode::kCutShort:
      if (ok) SendAll(fd, body.substr(0, body.size() / 2));
      break;
    case StaticResponse::Mode::kTrickle: {
      auto give_up = std::chrono::steady_clock::now() + kLongestTrickle;
      for (size_t i = 0; ok && i < body.size(); ++i) {
        std::unique_lock lock(mutex_);
        // Paced by the interval; ends early when the server stops.
        if (changed_.wait_for(lock, response.trickle_interval, [&] { return stopping_; })) break;
        lock.unlock();
        if (std::chrono::steady_clock::now() > give_up) break;
        ok = SendAll(fd, body.substr(i, 1));
      }
      break;
    }
  }
  shutdown(fd, SHUT_WR);
  EndConnection(fd);
}

}  // namespace orbel_test

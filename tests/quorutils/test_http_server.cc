/*
 * Serves canned HTTP answers on loopback from background threads. The constructor binds the socket
 * and starts an accept loop; each accepted connection gets a thread that reads one request head,
 * records its target and writes the answer chosen by that target. One mutex guards the recorded
 * targets, the stop flag and the growth of the thread list. A pipe wakes threads blocked in poll,
 * and a condition variable wakes those pausing between bytes, so destruction does not have to wait
 * out their timeouts.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace orbel_test {
namespace {

// Limits each wait for more bytes, not the time for the whole request.
constexpr int kIoTimeoutMs = 5000;
// Tested before each read of up to 4096 bytes, so a head can pass this limit by one read before it
// is dropped.
constexpr size_t kMaxRequestHead = 64 * 1024;

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE could end the test process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Each extra header must bring its own CRLF, because the blank line that ends the head follows
// directly.
std::string Response(const std::string& status, const std::string& body,
                     const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace

std::string BigBody() {
  std::string body(kBigSize, '\0');
  uint32_t state = 12345;
  for (char& c : body) {
    // Unsigned arithmetic wraps at 32 bits by definition, so every call yields the same bytes. The
    // first state is 3554416254, whose top byte 0xD3 becomes the first character.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return body;
}

TestHttpServer::TestHttpServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // The order matters: getsockname replaces the requested port 0 with the one the kernel picked at
  // bind, and port_ is read from that.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("test HTTP server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the loop uses both the socket and the pipe.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    // Setting the flag under the mutex keeps WaitStop from checking it, missing the notification
    // and then sleeping.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  (void)!write(wake_fds_[1], "x", 1);
  // Once the accept thread has ended nothing adds to connections_, so the next loop can walk it
  // without the lock. The byte in the pipe is never read, so it stays readable for all the polling
  // threads.
  accept_thread_.join();
  for (std::thread& t : connections_) t.join();
  close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

std::string TestHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TestHttpServer::targets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

bool TestHttpServer::WaitStop(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Gives the flag's value, so a plain timeout returns false.
  return stopped_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] {
      Serve(fd);
      close(fd);
    });
  }
}

void TestHttpServer::Serve(int fd) {
  std::string head;
  // The head may arrive in pieces, so the search covers everything received so far.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, kIoTimeoutMs) <= 0 || fds[1].revents != 0) return;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1"
  size_t first_space = head.find(' ');
  size_t second_space = head.find(' ', first_space + 1);
  // With no space at all, first_space + 1 wraps to 0 and the second search fails too. For "GET /ok
  // HTTP/1.1" the spaces are at 3 and 7, giving the three characters "/ok".
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before answering, so a client that has its response will find the target in
    // targets().
    targets_.push_back(target);
  }

  if (target.rfind("http://", 0) == 0) {
    SendAll(fd, Response("200 OK", "proxied " + target));
  } else if (target == "/ok") {
    SendAll(fd, Response("200 OK", "hello"));
  } else if (target == "/big") {
    SendAll(fd, Response("200 OK", BigBody()));
  } else if (target == "/unsized") {
    // No length: the body ends when the connection closes.
    if (SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) SendAll(fd, BigBody());
  } else if (target == "/empty") {
    SendAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  } else if (target.rfind("/r/", 0) == 0) {
    // atoi yields 0 for text that is not a number, so "/r/x" answers "done". "/r/2" takes three
    // requests: two redirects and the final answer.
    int remaining = std::atoi(target.c_str() + 3);
    if (remaining <= 0) {
      SendAll(fd, Response("200 OK", "done"));
    } else {
      SendAll(fd, Response("302 Found", "moved",
                           "Location: /r/" + std::to_string(remaining - 1) + "\r\n"));
    }
  } else if (target == "/short") {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  } else if (target == "/slow") {
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n")) {
      return;
    }
    // Runs for about five seconds if undisturbed; WaitStop doubles as the pause and the early
    // exit.
    for (int i = 0; i < 100 && !WaitStop(50); ++i) {
      if (!SendAll(fd, "s")) return;
    }
  } else {
    SendAll(fd, Response("404 Not Found", "not found"));
  }
}

}  // namespace orbel_test

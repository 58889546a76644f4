// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for the download tests. It
// answers one request per connection, each on its own thread, and records the request
// targets it saw. Paths:
//   /ok        200 "hello"
//   /big       200 with kBigSize bytes of BigBody()
//   /unsized   200 with kBigSize bytes of BigBody(), without a Content-Length
//   /empty     204
//   /r/N       302 to /r/N-1; /r/0 answers 200 "done"
//   /short     200 announcing 100 bytes, sends 10 and closes
//   /slow      200 announcing 100 bytes, sends one every 50 ms
//   anything else 404 Not Found
// A request in absolute form (as sent to a proxy) is answered 200 with the target as body.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbel_test {

constexpr size_t kBigSize = 1 << 20;
// Deterministic content of /big.
std::string BigBody();

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path) const;
  std::vector<std::string> targets();

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Waits up to `ms` for the server to stop; true when it is stopping.
  bool WaitStop(int ms);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<std::string> targets_;
};

}  // namespace orbel_test

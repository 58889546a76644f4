// A small HTTP/1.1 server on a loopback address (127.0.0.1 unless told; a port the kernel chose)
// for the tests that download: it stands in for the web server a page comes from, for a file
// server, and for an HTTP proxy. Each path a test names gets a fixed answer; the answer can carry
// extra headers (a redirect's Location), leave out its length, cut its body short, trickle it
// slowly, or wait until the test releases it. Every request target is recorded as it arrived, so a
// request in absolute form (as sent to a proxy) is served by the answer for its whole URL.
// One request per connection, each on a thread of its own; Stop() ends every connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orbel_test {

struct StaticResponse {
  enum class Mode {
    kWhole,     // the body as it is
    kCutShort,  // Content-Length of the whole body, then half of it and the connection closed
    kTrickle,   // one byte per `trickle_interval`, until the client leaves or it is done
  };
  int status = 200;
  std::string reason = "OK";
  std::string body{};
  Mode mode = Mode::kWhole;
  std::chrono::milliseconds trickle_interval{100};
  // The answer waits until Release().
  bool hold = false;
  // Without a Content-Length the body ends when the connection closes. A 204 answer never
  // has one.
  bool send_length = true;
  // Sent after Content-Type, in this order.
  std::vector<std::pair<std::string, std::string>> headers{};
};

class StaticHttpServer {
 public:
  // `host` is a loopback IPv4 address; another than 127.0.0.1 stands for another machine.
  explicit StaticHttpServer(const std::string& host = "127.0.0.1");
  // Listens on the IPv4 TCP socket `socket_fd` (not yet bound; the server takes it): a
  // socket made by another user makes the server that user's.
  explicit StaticHttpServer(int socket_fd, const std::string& host = "127.0.0.1");
  ~StaticHttpServer();  // stops serving and waits for every connection to end
  StaticHttpServer(const StaticHttpServer&) = delete;
  StaticHttpServer& operator=(const StaticHttpServer&) = delete;

  // `target` is a path ("/bin"), or a whole URL for requests that take the server for a
  // proxy. Targets without a response are answered 404 Not Found.
  void Serve(const std::string& target, StaticResponse response);
  int port() const { return port_; }
  // "http://HOST:PORT"
  std::string origin() const;
  // origin() followed by `path`.
  std::string Url(std::string_view path) const { return origin() + std::string(path); }

  // The request targets received so far, in order.
  std::vector<std::string> requests();
  // Waits until at least `count` requests came; false when `wait` passes first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds wait);
  // Lets held answers go.
  void Release();
  // Stops accepting; connections in progress end too, held and trickling answers included.
  void Stop();

 private:
  void Accept();
  void ServeConnection(int fd);
  // Forgets and closes a connection's socket, under the lock so that Stop() never shuts
  // down a descriptor number that has been reused.
  void EndConnection(int fd);

  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, StaticResponse> responses_;
  std::vector<std::string> requests_;
  std::set<int> open_connections_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace orbel_test

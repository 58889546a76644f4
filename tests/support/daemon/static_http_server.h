// A small HTTP/1.1 server on 127.0.0.1 standing in for the web server a page comes from:
// it serves fixed bodies by path, and can answer with an error status, cut a body short,
// trickle a body slowly, or hold an answer until the test releases it. It records every
// request path it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
  std::string body;
  Mode mode = Mode::kWhole;
  std::chrono::milliseconds trickle_interval{100};
  // The answer waits until Release().
  bool hold = false;
  // Without a Content-Length the body ends when the connection closes.
  bool send_length = true;
};

class StaticHttpServer {
 public:
  StaticHttpServer();
  ~StaticHttpServer();  // stops serving and waits for every connection to end
  StaticHttpServer(const StaticHttpServer&) = delete;
  StaticHttpServer& operator=(const StaticHttpServer&) = delete;

  // Paths without a response are answered 404 Not Found.
  void Serve(const std::string& path, StaticResponse response);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;

  std::vector<std::string> requests();
  // Waits until at least `count` requests came; false when `wait` passes first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds wait);
  // Lets held answers go.
  void Release();
  // Stops accepting; connections in progress end too.
  void Stop();

 private:
  void Accept();
  void ServeConnection(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, StaticResponse> responses_;
  std::vector<std::string> requests_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace orbel_test

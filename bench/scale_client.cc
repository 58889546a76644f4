// The scale benchmark's client: gRPC-Web calls over one HTTP/1.1 keep-alive connection to
// the daemon, as whichever user runs it (the daemon finds the caller by its socket's owner;
// bench/scale runs one of these per user under setpriv). Each call is a 64 B message to
// the scale orbel, which echoes it; every call must end with grpc-status 0, or the client
// fails (exit 1).
//
// usage: scale_client first PORT APP_HASH APP...
//          one call to each app in turn; prints "BENCH first APP MICROSECONDS" for each
//        scale_client calls PORT APP_HASH SECONDS APP...
//          calls for SECONDS, taking the apps in turn; prints "BENCH calls N", "BENCH p50_us",
//          "BENCH p99_us"
//        scale_client exit PORT APP_HASH APP...
//          asks each app's orbel to exit (its call still answers status 0)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutSeconds = 30;
constexpr size_t kMessageBytes = 64;

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "scale_client: %s\n", text.c_str());
  std::exit(1);
}

class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  // One unary call; fails the program unless it ends with grpc-status 0.
  void Call(const std::string& path, const std::string& hash, const std::string& app) {
    if (fd_ < 0) Open();
    std::string message(5 + kMessageBytes, 'a');
    message[0] = 0;
    uint32_t length = htonl(kMessageBytes);
    std::memcpy(&message[1], &length, 4);
    std::string request = "POST " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\n"
                          "X-Orbel-App-Hash: " +
                          hash + "\r\nX-Orbel-App-Name: " + app +
                          "\r\nContent-Length: " + std::to_string(message.size()) + "\r\n\r\n" +
                          message;
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) Fail("send: " + std::string(std::strerror(errno)));
      sent += static_cast<size_t>(n);
    }
    std::string head = ReadUntil("\r\n\r\n");
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) Fail("answer: " + head.substr(0, 200));
    std::string body;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::string size_line = ReadUntil("\r\n");
        size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        std::string chunk = ReadExactly(size + 2);
        if (size == 0) break;
        body.append(chunk, 0, size);
      }
    } else if (size_t at = lower.find("content-length: "); at != std::string::npos) {
      body = ReadExactly(std::strtoul(lower.c_str() + at + 16, nullptr, 10));
    }
    // A trailers-only answer carries its status in the headers.
    if (lower.find("grpc-status: 0\r\n") == std::string::npos &&
        body.find("grpc-status: 0\r\n") == std::string::npos) {
      Fail("call to " + app + " did not succeed: " + head.substr(0, 300) + body.substr(0, 300));
    }
    if (lower.find("connection: close") != std::string::npos) {
      close(fd_);
      fd_ = -1;
      buffered_.clear();
    }
  }

 private:
  void Open() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Fail("connect: " + std::string(std::strerror(errno)));
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{kIoTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  void Fill() {
    char piece[16384];
    ssize_t n = recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) Fail(n == 0 ? "the daemon closed the connection" : std::strerror(errno));
    buffered_.append(piece, static_cast<size_t>(n));
  }

  std::string ReadUntil(std::string_view end) {
    size_t at;
    while ((at = buffered_.find(end)) == std::string::npos) Fill();
    std::string text = buffered_.substr(0, at + end.size());
    buffered_.erase(0, at + end.size());
    return text;
  }

  std::string ReadExactly(size_t size) {
    while (buffered_.size() < size) Fill();
    std::string text = buffered_.substr(0, size);
    buffered_.erase(0, size);
    return text;
  }

  const int port_;
  int fd_ = -1;
  std::string buffered_;
};

constexpr char kSayPath[] = "/scale.Orbel/Say";
constexpr char kExitPath[] = "/scale.Orbel/Exit";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4) {
    std::fprintf(stderr,
                 "usage: scale_client first PORT APP_HASH APP...\n"
                 "       scale_client calls PORT APP_HASH SECONDS APP...\n"
                 "       scale_client exit PORT APP_HASH APP...\n");
    return 2;
  }
  const std::string& mode = args[0];
  Connection connection(std::atoi(args[1].c_str()));
  const std::string& hash = args[2];
  if (mode == "first" || mode == "exit") {
    for (size_t i = 3; i < args.size(); ++i) {
      Clock::time_point start = Clock::now();
      connection.Call(mode == "first" ? kSayPath : kExitPath, hash, args[i]);
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      if (mode == "first")
        std::printf("BENCH first %s %lld\n", args[i].c_str(), static_cast<long long>(took.count()));
    }
    return 0;
  }
  if (mode == "calls" && args.size() >= 5) {
    auto stop = Clock::now() + std::chrono::duration<double>(std::atof(args[3].c_str()));
    std::vector<int64_t> took;
    for (size_t next = 4; Clock::now() < stop; next = next + 1 < args.size() ? next + 1 : 4) {
      Clock::time_point start = Clock::now();
      connection.Call(kSayPath, hash, args[next]);
      took.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return took.empty() ? 0 : took[(took.size() - 1) * q]; };
    std::printf("BENCH calls %zu\nBENCH p50_us %lld\nBENCH p99_us %lld\n", took.size(),
                static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)));
    return 0;
  }
  std::fprintf(stderr, "scale_client: unknown mode %s\n", mode.c_str());
  return 2;
}

// A minimal HTTP/1.1 client for the daemon's integration tests: one request per
// connection, the whole answer read until the daemon closes it, and the gRPC-Web answer
// split into messages and a final status (from the headers or the trailer frame).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orbel_test {

// A default-constructed value doubles as the failure result: Exchange and ParseHttpAnswer hand it
// back with status 0, so tests check status before trusting the rest.
struct HttpAnswer {
  int status = 0;                                   // 0: no answer at all
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;                                 // de-chunked
  // The lookup is exact, so callers pass the name in lower case. An absent header and an empty one
  // both give an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline std::string ToLower(std::string text) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 0x7f become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives a connected descriptor that the caller must close, or -1.
inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  // The limit counts for each recv, not for the whole answer; when it passes, recv returns -1 and
  // ReadUntilClosed stops as if the peer had closed.
  timeval limit{30, 0};  // a test never hangs on a silent daemon
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// One send may take just part of the bytes, hence the loop. Errors are not reported here; they
// show in the answer read afterwards. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE that would kill the test process.
inline void SendAllBytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Everything the peer sends until it closes (or the receive limit passes).
inline std::string ReadUntilClosed(int fd) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

inline HttpAnswer ParseHttpAnswer(const std::string& raw) {
  HttpAnswer answer;
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return answer;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after "HTTP/1.1 ", and is three characters
  // long.
  answer.status = std::stoi(raw.substr(9, 3));
  size_t line_start = raw.find("\r\n") + 2;
  while (line_start < head_end) {
    // The last header line ends at head_end itself, so this search succeeds for each line;
    // line_start then becomes head_end + 2 and the loop ends.
    size_t line_end = raw.find("\r\n", line_start);
    std::string line = raw.substr(line_start, line_end - line_start);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace(ToLower(line.substr(0, colon)), value);
    line_start = line_end + 2;
  }
  std::string body = raw.substr(head_end + 4);
  if (ToLower(answer.Header("transfer-encoding")) == "chunked") {
    size_t at = 0;
    for (;;) {
      size_t size_end = body.find("\r\n", at);
      if (size_end == std::string::npos) break;
      // With "5\r\nhello\r\n0\r\n\r\n", size_end is 1 and size 5, the data starts at 3, and the
      // next size line is at 10, where 0 ends the body. A chunk cut short by a lost connection
      // contributes the bytes that did arrive.
      size_t size = std::stoul(body.substr(at, size_end - at), nullptr, 16);
      if (size == 0) break;
      answer.body.append(body, size_end + 2, size);
      at = size_end + 2 + size + 2;
    }
  } else if (!answer.Header("content-length").empty()) {
    answer.body = body.substr(0, std::stoul(answer.Header("content-length")));
  } else {
    answer.body = body;
  }
  return answer;
}

// Sends `request` (a whole HTTP/1.1 request) on a new connection and reads the answer.
inline HttpAnswer Exchange(int port, const std::string& request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  SendAllBytes(fd, request);
  // Reading ends when the peer closes or the receive limit passes, so a request should ask for
  // "Connection: close", as GrpcWebCall does.
  HttpAnswer answer = ParseHttpAnswer(ReadUntilClosed(fd));
  close(fd);
  return answer;
}

inline std::string Frame(const std::string& message, uint8_t flag = 0) {
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(flag);
  uint32_t size = static_cast<uint32_t>(message.size());
  // Big-endian length: a 300-byte message (0x012c) gets 00 00 01 2c after the flag byte.
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return frame + message;
}

struct GrpcWebAnswer {
  HttpAnswer http;
  std::vector<std::string> messages;
  // Empty when neither the trailer frame nor the headers carried a status, which keeps that case
  // apart from status 0.
  std::optional<int> grpc_status;
  std::string grpc_message;  // percent-decoded
};

inline std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign; "%4" at the end of the text is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

inline GrpcWebAnswer ParseGrpcWeb(HttpAnswer http) {
  GrpcWebAnswer answer;
  std::map<std::string, std::string> trailers;
  const std::string& body = http.body;
  size_t at = 0;
  // Each frame needs its five prefix bytes; a shorter remainder is ignored. The payload is clipped
  // to what the body holds, so a truncated message still appears, but shorter.
  while (at + 5 <= body.size()) {
    uint8_t flag = static_cast<uint8_t>(body[at]);
    uint32_t size = 0;
    for (int i = 1; i <= 4; ++i) size = (size << 8) | static_cast<uint8_t>(body[at + i]);
    std::string payload = body.substr(at + 5, size);
    at += 5 + size;
    // The high bit of the flag marks the trailer frame, whose payload is header-style lines rather
    // than a message.
    if (flag & 0x80) {
      size_t line_start = 0;
      while (line_start < payload.size()) {
        size_t line_end = payload.find("\r\n", line_start);
        if (line_end == std::string::npos) line_end = payload.size();
        std::string line = payload.substr(line_start, line_end - line_start);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        trailers[ToLower(line.substr(0, colon))] = value;
        line_start = line_end + 2;
      }
    } else {
      answer.messages.push_back(payload);
    }
  }
  // A status-only answer carries the status in the headers.
  for (const char* name : {"grpc-status", "grpc-message"}) {
    // Headers just fill gaps: a value from the trailer frame wins over a header of the same name.
    if (trailers.count(name) == 0 && !http.Header(name).empty()) trailers[name] = http.Header(name);
  }
  if (trailers.count("grpc-status")) answer.grpc_status = std::stoi(trailers["grpc-status"]);
  answer.grpc_message = PercentDecode(trailers["grpc-message"]);
  // Moved last, because body refers into http and the header lookups above still read it.
  answer.http = std::move(http);
  return answer;
}

// A gRPC-Web call (binary form) with the given request messages and extra header lines
// ("Name: value").
inline GrpcWebAnswer GrpcWebCall(int port, const std::string& path,
                                 const std::vector<std::string>& messages,
                                 const std::vector<std::string>& header_lines = {}) {
  // With no messages the body is empty and Content-Length is 0.
  std::string body;
  for (const std::string& message : messages) body += Frame(message);
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\n" +
                        "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n";
  // These lines are added to the fixed ones, so repeating a name such as Content-Type sends both
  // instead of replacing the first.
  for (const std::string& line : header_lines) request += line + "\r\n";
  request += "\r\n" + body;
  return ParseGrpcWeb(Exchange(port, request));
}

}  // namespace orbel_test

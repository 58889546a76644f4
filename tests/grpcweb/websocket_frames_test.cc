// The WebSocket transport as frames on the wire, seen through a raw socket: a response
// message goes out in one frame, and a request whose messages come in 1-byte fragments is
// still understood (reassembly is the WebSocket layer's; nothing depends on frame edges).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

#include "grpcweb/server.h"
#include "tests/support/calls/test_call_handlers.h"
#include "tests/support/http/http_client.h"

namespace orbel_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

uint16_t Port() {
  static uint16_t port = [] {
    static auto* handlers = new orbel_test::TestCallHandlers();
    auto listener = orbel_test::ListenOnLoopback();
    EXPECT_TRUE(listener.ok()) << listener.status();
    grpcweb::ServerOptions options;
    options.threads = 2;
    auto server = grpcweb::Server::Create(listener->fd, *handlers, std::move(options));
    EXPECT_TRUE(server.ok()) << server.status();
    std::thread([server = server->release()] { (void)server->Run(); }).detach();
    return listener->port;
  }();
  return port;
}

struct Frame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
};

// RFC 6455 framing by hand, blocking, with a receive time limit on the socket.
class RawWebSocket {
 public:
  explicit RawWebSocket(const std::string& target) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()));
    timeval limit{20, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request =
        "GET " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: grpc-websockets\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n");
    size_t end = pending_.find("\r\n\r\n");
    upgrade_answer_ = pending_.substr(0, end);
    pending_.erase(0, end + 4);
  }

  const std::string& upgrade_answer() const { return upgrade_answer_; }

  // One frame from the client: masked, as RFC 6455 requires.
  void SendFrame(bool fin, int opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
    asio::write(socket_, asio::buffer(frame));
  }

  // A binary message sent as 1-byte fragments.
  void SendFragmented(std::string_view message) {
    for (size_t i = 0; i < message.size(); ++i) {
      SendFrame(i + 1 == message.size(), i == 0 ? 2 : 0, message.substr(i, 1));
    }
  }

  std::optional<Frame> ReadFrame() {
    if (!Fill(2)) return std::nullopt;
    Frame frame;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(pending_[i]); };
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0f;
    uint64_t length = byte(1) & 0x7f;
    size_t header = 2;
    if (length == 126) {
      if (!Fill(4)) return std::nullopt;
      length = (uint64_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (length == 127) {
      if (!Fill(10)) return std::nullopt;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      header = 10;
    }
    if (!Fill(header + length)) return std::nullopt;
    frame.payload = pending_.substr(header, length);
    pending_.erase(0, header + length);
    return frame;
  }

 private:
  bool Fill(size_t size) {
    boost::system::error_code ec;
    while (pending_.size() < size) {
      char buffer[65536];
      size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return false;
      pending_.append(buffer, n);
    }
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  std::string upgrade_answer_;
};

constexpr char kBlock[] = "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n";

TEST(WebSocketFrames, A16KiBResponseMessageArrivesInOneFrame) {
  RawWebSocket ws("/test.Echo/Stream");
  ASSERT_TRUE(ws.upgrade_answer().starts_with("HTTP/1.1 101")) << ws.upgrade_answer();
  ws.SendFrame(true, 2, std::string(kBlock) + "x-count: 1\r\nx-size: 16384\r\n");
  ws.SendFrame(true, 2, "\x01");
  // Frames up to the close: the header frame, the message and the trailer frame, each whole
  // in one unfragmented binary frame, however many of them share one.
  std::vector<Frame> frames;
  for (;;) {
    auto frame = ws.ReadFrame();
    ASSERT_TRUE(frame.has_value()) << "frame " << frames.size();
    if (frame->opcode == 8) break;
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->opcode, 2);
    frames.push_back(*frame);
  }
  // The header frame ends its frame: a client may read nothing after a block in a message.
  ASSERT_FALSE(frames.empty());
  ASSERT_GE(frames[0].payload.size(), 5u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0].payload[0]), 0x80);
  size_t block = 0;
  for (int i = 1; i < 5; ++i)
    block = (block << 8) | static_cast<unsigned char>(frames[0].payload[i]);
  EXPECT_EQ(frames[0].payload.size(), 5 + block);
  const std::string prefix = orbel_test::GrpcPrefix(0, 16384);
  auto holder = std::find_if(frames.begin(), frames.end(), [&](const Frame& frame) {
    return frame.payload.find(prefix) != std::string::npos;
  });
  ASSERT_NE(holder, frames.end());
  std::string message = holder->payload.substr(holder->payload.find(prefix) + prefix.size());
  ASSERT_GE(message.size(), 16384u);
  EXPECT_TRUE(message.starts_with("message-0"));
  EXPECT_LE(frames.size(), 3u);
}

TEST(WebSocketFrames, RequestMessagesInOneByteFragmentsAreUnderstood) {
  RawWebSocket ws("/test.Echo/Bidi");
  ASSERT_TRUE(ws.upgrade_answer().starts_with("HTTP/1.1 101")) << ws.upgrade_answer();
  ws.SendFragmented(kBlock);
  ws.SendFragmented(std::string(1, '\0') + orbel_test::GrpcFrame("fragmented"));
  ws.SendFragmented("\x01");
  std::string answer;
  for (;;) {
    auto frame = ws.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    if (frame->opcode == 8) break;  // the close after the trailer frame
    ASSERT_EQ(frame->opcode, 2);
    ASSERT_TRUE(frame->fin);
    answer += frame->payload;
  }
  // The header frame, the echo, two more messages, the trailer frame.
  EXPECT_NE(answer.find(orbel_test::GrpcFrame("fragmented")), std::string::npos);
  EXPECT_NE(answer.find("grpc-status: 0"), std::string::npos) << answer;
}

}  // namespace
}  // namespace orbel_test

// A WebSocket client for tests of the grpc-websockets transport, over a real socket to
// 127.0.0.1: the upgrade with chosen headers, binary and text messages sent as given, and
// everything the server sends (messages, pings, its close) recorded as it arrives. Every
// wait is bounded, so a broken server fails a test instead of hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tests/support/http/http_client.h"

namespace orbel_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct UpgradeResponse {
  int status = 0;
  Fields headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

struct Message {
  bool binary = true;
  std::string bytes;
};

// One gRPC-Web frame: the flag byte (0 for a message, 0x80 for a header or trailer
// block) and its bytes.
struct Frame {
  unsigned char flag = 0;
  std::string bytes;
};

class WebSocketClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{20000};

  // Connects to 127.0.0.1:port; check connected().
  explicit WebSocketClient(uint16_t port);
  bool connected() const { return connected_; }
  // The client's own address as host:port, as the server sees it.
  std::string local_address() const;

  // Asks for an upgrade of `target` with Sec-WebSocket-Protocol `protocol` (left out when
  // empty) and `headers`. Gives the server's answer; after a 101 the client reads on.
  absl::StatusOr<UpgradeResponse> Upgrade(std::string_view target, const Fields& headers = {},
                                          std::string protocol = "grpc-websockets");

  absl::Status SendBinary(std::string_view bytes);
  absl::Status SendText(std::string_view text);

  // The next message from the server. Fails with the close's description once the server
  // has closed (see close_code()), or when `wait` passes.
  absl::StatusOr<Message> Read(std::chrono::milliseconds wait = kDefaultWait);
  // The next gRPC-Web frame of the answer: the binary messages read as one byte stream,
  // whatever their boundaries. Each message it reads is added to `messages` when given.
  // Fails like Read, or on a text message, or when the stream ends inside a frame.
  absl::StatusOr<Frame> ReadFrame(std::chrono::milliseconds wait = kDefaultWait,
                                  std::vector<Message>* messages = nullptr);
  // Waits until the server has closed the connection (after any messages still unread).
  bool WaitForClose(std::chrono::milliseconds wait = kDefaultWait);
  // Waits until `count` pings have arrived in all.
  bool WaitForPings(size_t count, std::chrono::milliseconds wait = kDefaultWait);
  // Runs the connection for `wait`, recording whatever arrives.
  void RunFor(std::chrono::milliseconds wait);

  // Payloads of the pings received so far.
  const std::vector<std::string>& pings() const { return pings_; }
  // The code of the server's close frame, once the connection has ended with one.
  std::optional<uint16_t> close_code() const { return close_code_; }
  bool ended() const { return ended_; }

  // Sends a close frame and waits for the server's answer.
  absl::Status Close(std::chrono::milliseconds wait = kDefaultWait);
  // Breaks the TCP connection without a close frame.
  void Drop();

 private:
  void StartReading();
  // Runs handlers until `done()` holds or `wait` passes; true when it holds.
  template <class Predicate>
  bool RunUntil(Predicate done, std::chrono::milliseconds wait);
  absl::Status Send(std::string_view bytes, bool binary);

  boost::asio::io_context io_context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  bool ended_ = false;
  std::string end_reason_;
  std::optional<uint16_t> close_code_;
  std::deque<Message> received_;
  std::string frame_bytes_;  // of messages read by ReadFrame, not yet a whole frame
  std::vector<std::string> pings_;
};

// The 4-byte big-endian length of a 5-byte prefix.
uint32_t PrefixLength(std::string_view prefix);

// What the server sent for one call, taken apart: the header frame's block (when one came),
// the response messages, the trailer frame's block, and the binary messages as they came.
struct CallTranscript {
  std::optional<std::string> header_block;
  std::vector<std::string> messages;
  std::optional<std::string> trailer_block;
  std::vector<Message> raw;  // every message as received
  bool closed = false;       // the server closed after the trailer frame
};
// Reads messages until the server closes; fails on a malformed sequence.
absl::StatusOr<CallTranscript> ReadCall(
    WebSocketClient& client, std::chrono::milliseconds wait = WebSocketClient::kDefaultWait);

// The value of the first "name: value" line with `name` in a header or trailer block.
std::optional<std::string> BlockValue(std::string_view block, std::string_view name);

}  // namespace orbel_test

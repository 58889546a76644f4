// The behaviours of a call, once for every transport that carries one: gRPC-Web in binary
// and text form over HTTP/1.1 (the request body chunked, so a call can stream both ways),
// and the WebSocket transport. The same handlers answer behind a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "grpcweb/server.h"
#include "tests/support/calls/test_call_handlers.h"
#include "tests/support/http/http_client.h"
#include "tests/support/http/websocket_client.h"

namespace orbel_test {
namespace {

using std::chrono::milliseconds;

// The numeric values, 0 to 2, end up as suffixes of the test ids built by Id().
enum class Transport { kBinary, kText, kWebSocket };

// Never destroyed, because the detached server thread started in Port() may still call into the
// handlers while the process exits.
TestCallHandlers& Handlers() {
  static auto* handlers = new TestCallHandlers();
  return *handlers;
}

// Starts one server on the first call and returns its port from then on. The static's initializer
// runs exactly once, so all transports and tests in the process share that server and its
// handlers.
uint16_t Port() {
  static uint16_t port = [] {
    auto listener = orbel_test::ListenOnLoopback();
    EXPECT_TRUE(listener.ok()) << listener.status();
    grpcweb::ServerOptions options;
    options.threads = 2;
    auto server = grpcweb::Server::Create(listener->fd, Handlers(), std::move(options));
    EXPECT_TRUE(server.ok()) << server.status();
    // release() gives up ownership, so the server outlives this function and is never deleted. The
    // thread is detached because nothing here stops Run().
    std::thread([server = server->release()] { (void)server->Run(); }).detach();
    return listener->port;
  }();
  return port;
}

// What the client learned about the end of a call. A status of -1 means that no grpc-status
// arrived, which keeps a lost connection apart from 0, success.
struct Ending {
  int status = -1;
  std::string message;
  std::string trailer_x_why;  // the x-why trailer, when sent
  bool had_headers = false;   // response headers came before the status
};

// One call seen from the client, whatever the transport.
class ClientCall {
 public:
  virtual ~ClientCall() = default;
  // Request body bytes as they go on the wire (already gRPC-framed).
  virtual void SendBytes(const std::string& bytes) = 0;
  // Adds a correct prefix: "hello" goes out as flag 0, length 5 and the five bytes. Tests that
  // need a wrong prefix call SendBytes themselves.
  void Send(const std::string& message) { SendBytes(GrpcPrefix(0, message.size()) + message); }
  virtual void CloseSend() = 0;
  // The next response message, or nothing once the response has reached its status.
  virtual std::optional<std::string> Next() = 0;
  // Reads and discards the messages not yet taken with Next, then reports the status, so a test
  // need not drain the response first.
  virtual Ending End() = 0;
  virtual void Drop() = 0;
};

// One POST on a connection of its own. The constructor sends only the request head, and SendBytes
// adds one chunk per call. The response head is read on the first Next instead of up front: it can
// carry the status itself, so it may not come until the handler has acted.
class HttpCall final : public ClientCall {
 public:
  HttpCall(bool text, const std::string& method, const orbel_test::Fields& metadata)
      : text_(text), client_(Port()) {
    std::string head = "POST " + method + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                       (text ? "application/grpc-web-text+proto" : "application/grpc-web+proto") +
                       "\r\nX-Grpc-Web: 1\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [name, value] : metadata) head += name + ": " + value + "\r\n";
    EXPECT_TRUE(client_.SendRaw(head + "\r\n").ok());
  }
  void SendBytes(const std::string& bytes) override {
    // Each piece is encoded by itself, so base64 padding can occur in the middle of the body. A
    // framed "hello" is 10 bytes, hence 16 characters ending in "==".
    std::string wire = text_ ? absl::Base64Escape(bytes) : bytes;
    char size[24];
    // Chunk sizes are hexadecimal, so those 16 characters are announced as "10".
    std::snprintf(size, sizeof size, "%zx\r\n", wire.size());
    EXPECT_TRUE(client_.SendRaw(size + wire + "\r\n").ok());
  }
  // The zero-size chunk ends the request body but leaves the connection open for the response.
  void CloseSend() override { EXPECT_TRUE(client_.SendRaw("0\r\n\r\n").ok()); }
  std::optional<std::string> Next() override {
    if (!Head()) return std::nullopt;
    for (;;) {
      if (auto frame = TakeFrame()) {
        // The top bit of the flag byte marks the trailer frame. Its block is kept for End and not
        // returned as a message.
        if (frame->first & 0x80) {
          trailer_block_ = frame->second;
          return std::nullopt;
        }
        return frame->second;
      }
      // Checked only after TakeFrame finds nothing, so frames that arrived together with the end
      // of the body are still delivered.
      if (response_->complete || trailer_block_) return std::nullopt;
      // TakeFrame has already moved out what it could decode, so the body holds at most a partial
      // base64 group. Asking for one byte more than that makes every round wait for new data.
      size_t want = response_->body.size() + 1;
      if (!client_.ReadBodyAtLeast(*response_, want).ok()) return std::nullopt;
    }
  }
  Ending End() override {
    while (Next()) {
    }
    Ending ending;
    if (!response_) return ending;
    std::string status = response_->Header("grpc-status");
    std::string message = response_->Header("grpc-message");
    ending.trailer_x_why = response_->Header("x-why");
    // Must be worked out before the trailer block overwrites `status`: a grpc-status among the
    // HTTP headers means a status-only response, with no separate headers before it.
    ending.had_headers = status.empty();
    if (trailer_block_) {
      status = BlockValue(*trailer_block_, "grpc-status").value_or("");
      message = BlockValue(*trailer_block_, "grpc-message").value_or("");
      ending.trailer_x_why = BlockValue(*trailer_block_, "x-why").value_or("");
    }
    // An absent status leaves the -1 default; std::stoi would throw on an empty string.
    if (!status.empty()) ending.status = std::stoi(status);
    ending.message = PercentDecode(message);
    return ending;
  }
  void Drop() override { client_.Close(); }

 private:
  // Reads the response head once and keeps it for later calls. HTTP status 200 is expected even
  // when the call fails, as the gRPC outcome travels in grpc-status.
  bool Head() {
    if (response_) return true;
    auto head = client_.ReadHeader();
    EXPECT_TRUE(head.ok()) << head.status();
    if (!head.ok()) return false;
    EXPECT_EQ(head->status, 200);
    response_ = std::move(*head);
    return true;
  }
  // The next whole frame of the body read so far (decoding the text form's padded pieces).
  std::optional<std::pair<uint8_t, std::string>> TakeFrame() {
    std::string& raw = response_->body;
    if (text_) {
      // Base64 decodes in groups of four characters. With 10 characters read, 8 are decoded now
      // and 2 stay in `raw` until the rest of their group arrives.
      size_t whole = raw.size() - raw.size() % 4;
      auto bytes = orbel_test::DecodeTextBody(raw.substr(0, whole));
      EXPECT_TRUE(bytes.ok()) << bytes.status();
      decoded_ += bytes.value_or("");
      raw.erase(0, whole);
    } else {
      decoded_ += raw;
      raw.clear();
    }
    if (decoded_.size() < 5) return std::nullopt;
    uint32_t size = 0;
    // The length is big-endian: bytes 0, 0, 1, 2 give 258. The cast matters where char is signed,
    // since a byte of 0x80 or more would otherwise be sign-extended and spoil the higher bits.
    for (int i = 1; i <= 4; ++i) size = size << 8 | static_cast<uint8_t>(decoded_[i]);
    if (decoded_.size() < 5 + size) return std::nullopt;
    std::pair<uint8_t, std::string> frame{static_cast<uint8_t>(decoded_[0]),
                                          decoded_.substr(5, size)};
    // Removes just this frame; bytes of the following one stay for the next call, as a single read
    // may bring several.
    decoded_.erase(0, 5 + size);
    return frame;
  }
  bool text_;
  orbel_test::HttpClient client_;
  std::optional<orbel_test::HttpResponse> response_;
  // Body bytes past any base64 decoding that have not yet been taken as a whole frame.
  std::string decoded_;
  std::optional<std::string> trailer_block_;
};

// One call on one WebSocket. The method is the upgrade's path, and the first binary message is the
// header block. Later client messages start with a flag byte: 0 before request bytes, or a lone 1
// for the end of the request. Responses arrive as frames, where flag 0x80 marks headers or
// trailers.
class WebSocketCall final : public ClientCall {
 public:
  WebSocketCall(const std::string& method, const orbel_test::Fields& metadata) : client_(Port()) {
    auto upgrade = client_.Upgrade(method);
    EXPECT_TRUE(upgrade.ok() && upgrade->status == 101);
    std::string block = "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n";
    for (const auto& [name, value] : metadata) block += name + ": " + value + "\r\n";
    EXPECT_TRUE(client_.SendBinary(block).ok());
  }
  void SendBytes(const std::string& bytes) override {
    // Built with a count because the literal "\0" would convert to an empty string and lose the
    // flag byte.
    EXPECT_TRUE(client_.SendBinary(std::string(1, '\0') + bytes).ok());
  }
  void CloseSend() override { EXPECT_TRUE(client_.SendBinary("\x01").ok()); }
  std::optional<std::string> Next() override {
    for (;;) {
      // After the trailer frame nothing more may be read here: what follows is the close, which
      // End waits for.
      if (ended_) return std::nullopt;
      auto frame = client_.ReadFrame();
      if (!frame.ok()) return std::nullopt;
      if (frame->flag == 0x80) {
        if (!header_block_) {
          // The header frame, unless the trailer frame comes first (a status only).
          if (BlockValue(frame->bytes, "grpc-status")) {
            trailer_block_ = frame->bytes;
            ended_ = true;
            return std::nullopt;
          }
          header_block_ = frame->bytes;
          continue;
        }
        trailer_block_ = frame->bytes;
        ended_ = true;
        return std::nullopt;
      }
      return frame->bytes;
    }
  }
  Ending End() override {
    while (Next()) {
    }
    Ending ending;
    // Without a trailer frame the connection ended early, so the status stays -1 and no orderly
    // close is awaited.
    if (!trailer_block_) return ending;
    ending.status = std::stoi(BlockValue(*trailer_block_, "grpc-status").value_or("-1"));
    ending.message = PercentDecode(BlockValue(*trailer_block_, "grpc-message").value_or(""));
    ending.trailer_x_why = BlockValue(*trailer_block_, "x-why").value_or("");
    ending.had_headers = header_block_.has_value();
    EXPECT_TRUE(client_.WaitForClose());
    return ending;
  }
  void Drop() override { client_.Drop(); }

 private:
  WebSocketClient client_;
  std::optional<std::string> header_block_;
  std::optional<std::string> trailer_block_;
  bool ended_ = false;
};

class TransportMatrix : public testing::TestWithParam<Transport> {
 protected:
  std::unique_ptr<ClientCall> Open(const std::string& method, orbel_test::Fields metadata = {}) {
    if (GetParam() == Transport::kWebSocket) {
      return std::make_unique<WebSocketCall>(method, metadata);
    }
    return std::make_unique<HttpCall>(GetParam() == Transport::kText, method, metadata);
  }
  // A test id of its own for every call, so events never mix between transports.
  std::string Id(const std::string& name) {
    // "bidi" becomes "bidi-0", "bidi-1" or "bidi-2". The handlers and their events are shared by
    // the whole process, so a reused id could satisfy a wait with an older event.
    return name + "-" + std::to_string(static_cast<int>(GetParam()));
  }
};

TEST_P(TransportMatrix, Unary) {
  auto call = Open("/test.Echo/Bidi");
  call->Send("hello");
  call->CloseSend();
  EXPECT_EQ(call->Next(), "hello");
  EXPECT_EQ(call->Next(), "after-end-1");
  EXPECT_EQ(call->Next(), "after-end-2");
  Ending ending = call->End();
  EXPECT_EQ(ending.status, 0);
  EXPECT_TRUE(ending.had_headers);
}

TEST_P(TransportMatrix, ServerStream) {
  auto call = Open("/test.Echo/Stream", {{"x-count", "3"}});
  call->CloseSend();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call->Next(), "message-" + std::to_string(i));
  EXPECT_EQ(call->End().status, 0);
}

// Messages larger than the socket takes at once go out in part at once and in part later,
// and arrive whole and in order.
TEST_P(TransportMatrix, LargeMessagesArriveWholeAndInOrder) {
  constexpr size_t kSize = 1 << 20;
  auto call = Open("/test.Echo/Stream", {{"x-count", "6"}, {"x-size", std::to_string(kSize)}});
  call->CloseSend();
  for (int i = 0; i < 6; ++i) {
    std::string expected = "message-" + std::to_string(i);
    expected.resize(kSize, '.');
    EXPECT_EQ(call->Next(), expected) << "message " << i;
  }
  EXPECT_EQ(call->End().status, 0);
}

// Alternates sending and reading, so a transport that held the request back until its end would
// fail at the first Next. The two last messages show that the response goes on after the request
// has closed.
TEST_P(TransportMatrix, BidiAcrossTheEndOfTheRequestStream) {
  std::string id = Id("bidi");
  auto call = Open("/test.Echo/Bidi", {{"x-test-id", id}});
  call->Send("one");
  EXPECT_EQ(call->Next(), "one");  // answered before the request stream ends
  call->Send("two");
  EXPECT_EQ(call->Next(), "two");
  call->CloseSend();
  EXPECT_TRUE(Handlers().events().Wait(id, "request-ended"));
  EXPECT_EQ(call->Next(), "after-end-1");
  EXPECT_EQ(call->Next(), "after-end-2");
  EXPECT_EQ(call->End().status, 0);
}

// With no message sent, the status comes in the first block the client sees: the HTTP headers, or
// the first 0x80 frame on a WebSocket. Status 9 is FAILED_PRECONDITION.
TEST_P(TransportMatrix, TrailersOnly) {
  auto call = Open("/test.Echo/Fail");
  call->CloseSend();
  EXPECT_EQ(call->Next(), std::nullopt);
  Ending ending = call->End();
  EXPECT_EQ(ending.status, 9);
  EXPECT_EQ(ending.message, "it failed");
  EXPECT_FALSE(ending.had_headers);
}

// The message forces the response headers out first, so status 5, NOT_FOUND, and x-why have to
// arrive in a trailer frame.
TEST_P(TransportMatrix, ErrorWithTrailersAfterAMessage) {
  auto call = Open("/test.Echo/FailAfterMessage");
  call->CloseSend();
  EXPECT_EQ(call->Next(), "partial");
  Ending ending = call->End();
  EXPECT_EQ(ending.status, 5);
  EXPECT_EQ(ending.message, "gone after one");
  EXPECT_EQ(ending.trailer_x_why, "because");
}

// Whether the client ends its request before the call ends: while the request is open the
// server reads its body, once it has ended the server only watches for the client leaving.
constexpr bool kRequestEnded[] = {false, true};

std::string RequestState(bool ended) { return ended ? "request ended" : "request open"; }

TEST_P(TransportMatrix, DeadlineEndsAndCancelsTheCall) {
  for (bool ended : kRequestEnded) {
    SCOPED_TRACE(RequestState(ended));
    std::string id = Id(ended ? "deadline-ended" : "deadline");
    auto call = Open("/test.Echo/Silent", {{"x-test-id", id}, {"grpc-timeout", "200m"}});
    if (ended) call->CloseSend();
    Ending ending = call->End();
    EXPECT_EQ(ending.status, 4);
    EXPECT_EQ(ending.message, "Deadline Exceeded");
    EXPECT_FALSE(ending.had_headers);  // nothing was sent: the status is the whole answer
    EXPECT_TRUE(Handlers().events().Wait(id, "cancelled"));
  }
}

// The client breaks the connection mid-call, on HTTP/1.1 or without a WebSocket close frame.
TEST_P(TransportMatrix, ClientLeavingCancelsTheCall) {
  for (bool ended : kRequestEnded) {
    SCOPED_TRACE(RequestState(ended));
    std::string id = Id(ended ? "leaving-ended" : "leaving");
    auto call = Open("/test.Echo/Silent", {{"x-test-id", id}});
    if (ended) call->CloseSend();
    ASSERT_TRUE(Handlers().events().Wait(id, "started"));
    EXPECT_FALSE(Handlers().events().Happened(id, "cancelled"));
    call->Drop();
    EXPECT_TRUE(Handlers().events().Wait(id, "cancelled"));
  }
}

TEST_P(TransportMatrix, AWriteToAClientThatHasGoneFails) {
  std::string id = Id("gone");
  // Enough bytes that the connection's buffers fill once the client stops reading.
  auto call =
      Open("/test.Echo/Stream", {{"x-test-id", id}, {"x-count", "100000"}, {"x-size", "65536"}});
  call->CloseSend();
  // One message read shows that the stream is running before the client leaves. The full response,
  // 100000 times 65536 bytes, would be about 6.5 GB, so it cannot already have been sent.
  EXPECT_TRUE(call->Next().has_value());
  call->Drop();
  EXPECT_TRUE(Handlers().events().Wait(id, "write-failed"));
  EXPECT_TRUE(Handlers().events().Wait(id, "cancelled"));
}

// Each body error is the failure of the handler's next read; the handler ends the call.
TEST_P(TransportMatrix, BodyErrorsFailTheHandlersRead) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Both size cases announce a length over the limit and send at most one byte after it, so the
  // prefix alone must cause the error. 0xffffffff is the largest length the four-byte field can
  // hold. The last case announces 9 bytes and delivers 3.
  std::vector<Case> cases = {
      {"over-limit", GrpcPrefix(0, 4 * 1024 * 1024 + 1) + "x",
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"four-gib", GrpcPrefix(0, 0xffffffff),
       "grpc: received message larger than max (4294967295 vs. 4194304)"},
      {"compressed", GrpcPrefix(1, 1) + "x",
       "grpc: compressed flag set with identity or empty encoding"},
      {"ends-inside", GrpcPrefix(0, 9) + "abc", "request body ends inside a message"},
  };
  for (const Case& c : cases) {
    std::string id = Id("body-" + c.name);
    auto call = Open("/test.Echo/Bidi", {{"x-test-id", id}});
    // A good message comes first, so the failure hits a call that has already answered, and its
    // status must travel in the trailers.
    call->Send("before");
    EXPECT_EQ(call->Next(), "before") << c.name;
    call->SendBytes(c.bytes);
    call->CloseSend();
    EXPECT_TRUE(Handlers().events().Wait(id, "read-failed")) << c.name;
    Ending ending = call->End();
    // Status 13 is INTERNAL, expected here for every kind of body error.
    EXPECT_EQ(ending.status, 13) << c.name;
    EXPECT_EQ(ending.message, c.message) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportMatrix,
                         testing::Values(Transport::kBinary, Transport::kText,
                                         Transport::kWebSocket),
                         [](const testing::TestParamInfo<Transport>& info) {
                           switch (info.param) {
                             case Transport::kBinary:
                               return std::string("GrpcWebBinary");
                             case Transport::kText:
                               return std::string("GrpcWebText");
                             case Transport::kWebSocket:
                               return std::string("WebSocket");
                           }
                           // Reached by none of the enumerators; it gives the function a return
                           // value on every path.
                           return std::string();
                         });

}  // namespace
}  // namespace orbel_test

// The WebSocket transport over real sockets: the front door on 127.0.0.1 with the test
// handlers behind it, driven frame by frame by a WebSocket client written for the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "grpcweb/limits.h"
#include "grpcweb/server.h"
#include "tests/support/calls/test_call_handlers.h"
#include "tests/support/http/http_client.h"
#include "tests/support/http/websocket_client.h"

namespace orbel_test {
namespace {

using std::chrono::milliseconds;

// Short, so that the ping tests take seconds rather than half a minute.
constexpr milliseconds kPingInterval{1000};
// The block ends with a line break but has no empty line after it, so a test can append more
// header lines to it directly.
constexpr char kGrpcWebHeaders[] = "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n";

// One set of handlers serves the whole program, so its event log and call count carry over from
// test to test. Tests therefore look events up under an x-test-id of their own and compare calls()
// with a value taken at their start. The object is never deleted, because the detached server
// threads may still use it while the program exits.
TestCallHandlers& Handlers() {
  static auto* handlers = new TestCallHandlers();
  return *handlers;
}

// Servers live for the whole test program, serving on threads of their own.
uint16_t StartServer(grpcweb::ServerOptions options) {
  auto listener = orbel_test::ListenOnLoopback();
  EXPECT_TRUE(listener.ok()) << listener.status();
  options.threads = 2;
  auto server = grpcweb::Server::Create(listener->fd, Handlers(), std::move(options));
  EXPECT_TRUE(server.ok()) << server.status();
  // release() takes the server out of its owner, so it is not destroyed when this function
  // returns. The detached thread holds the raw pointer and runs the server until the process ends.
  std::thread([server = server->release()] { (void)server->Run(); }).detach();
  return listener->port;
}

// The default allow-list: the pages of this machine only.
uint16_t Port() {
  // A function-local static, so the first test that asks for the port starts the server and the
  // later ones reuse it.
  static uint16_t port = StartServer(
      grpcweb::ServerOptions{grpcweb::OriginPolicy::FromSetting(nullptr), kPingInterval});
  return port;
}

// Upgrades, checks the handshake's answer, and sends `first_message` as the header block.
std::unique_ptr<WebSocketClient> Open(std::string_view method, std::string_view first_message,
                                      const Fields& upgrade_headers = {}) {
  // The checks in here are EXPECT and not ASSERT, because a fatal gtest assertion compiles only in
  // a function that returns void. A failed handshake is therefore recorded, and the test still
  // gets a client back.
  auto client = std::make_unique<WebSocketClient>(Port());
  EXPECT_TRUE(client->connected());
  auto answer = client->Upgrade(method, upgrade_headers);
  EXPECT_TRUE(answer.ok()) << answer.status();
  if (answer.ok()) {
    EXPECT_EQ(answer->status, 101);
    EXPECT_EQ(answer->Header("Sec-WebSocket-Protocol"), "grpc-websockets");
    // No extension may be agreed, compression for instance: the tests compare message bytes
    // exactly as they arrive.
    EXPECT_EQ(answer->Header("Sec-WebSocket-Extensions"), "");
  }
  EXPECT_TRUE(client->SendBinary(first_message).ok());
  return client;
}

// The next frame of the answer, whatever messages carry it.
Frame NextFrame(WebSocketClient& client) {
  auto frame = client.ReadFrame();
  EXPECT_TRUE(frame.ok()) << frame.status();
  return frame.value_or(Frame{0xff, {}});
}

// Flag 0 marks an uncompressed message. A header or trailer frame in this place fails the check,
// yet its bytes are still returned.
std::string NextMessage(WebSocketClient& client) {
  Frame frame = NextFrame(client);
  EXPECT_EQ(frame.flag, 0);
  return frame.bytes;
}

// Reads what is left of the call. Frames that a test already took with NextFrame are not in the
// transcript, which is how the streaming test below sees just the messages sent after the end of
// its request.
CallTranscript ReadWholeCall(WebSocketClient& client) {
  auto transcript = ReadCall(client);
  EXPECT_TRUE(transcript.ok()) << transcript.status();
  return transcript.value_or(CallTranscript{});
}

// ---- headers ----

TEST(WebSocketTransport, FirstMessageWithoutFinalEmptyLineBecomesTheCallsHeaders) {
  auto client =
      Open("/test.Echo/Metadata", "content-type: application/grpc-web+proto\r\nx-grpc-web: 1");
  CallTranscript call = ReadWholeCall(*client);

  ASSERT_TRUE(call.header_block.has_value());
  // The "-web" part is dropped from the content type and the "+proto" suffix is kept. The
  // handler's view of the request, checked below, changes in the same way.
  EXPECT_EQ(*call.header_block, "Content-Type: application/grpc+proto\r\n");
  // The header frame: 0x80, then the block's length, then the block.
  ASSERT_GE(call.raw.size(), 1u);
  // The block is 38 bytes long, so the frame starts 80 00 00 00 26. The explicit length 4 is
  // needed because the literal contains NUL bytes, at which the string would otherwise stop.
  // Adding the size as one char is enough for a block of up to 255 bytes.
  EXPECT_TRUE(call.raw[0].bytes.starts_with(std::string("\x80\0\0\0", 4) +
                                            static_cast<char>(call.header_block->size()) +
                                            *call.header_block));
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_NE(call.messages[0].find("content-type: application/grpc+proto\n"), std::string::npos)
      << call.messages[0];
  // This line had no line break after it in the first message, so finding it shows that the last
  // header is not lost.
  EXPECT_NE(call.messages[0].find("x-grpc-web: 1\n"), std::string::npos);
  EXPECT_EQ(call.trailer_block, "grpc-status: 0\r\n");
  EXPECT_TRUE(call.closed);
  // 1000 is the normal closure code of RFC 6455.
  EXPECT_EQ(client->close_code(), 1000);
}

// Here the first message wins, the reverse of the rule for Origin. The appended line also ends in
// a bare "\n" instead of "\r\n", and must still be understood.
TEST(WebSocketTransport, FirstMessageReplacesTheUpgradesUA) {
  auto client = Open("/test.Echo/Metadata", std::string(kGrpcWebHeaders) + "U-A: from-block\n",
                     {{"U-A", "from-upgrade"}});
  CallTranscript call = ReadWholeCall(*client);
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_NE(call.messages[0].find("u-a: from-block\n"), std::string::npos) << call.messages[0];
  // The old value must be gone altogether, not kept beside the new one.
  EXPECT_EQ(call.messages[0].find("from-upgrade"), std::string::npos) << call.messages[0];
}

TEST(WebSocketTransport, ExplicitHeadersGoInTheHeaderFrameAndNotAgainInTheTrailer) {
  auto client = Open("/test.Echo/Headers", kGrpcWebHeaders);
  CallTranscript call = ReadWholeCall(*client);
  EXPECT_EQ(call.header_block, "Content-Type: application/grpc+proto\r\nX-Header: h\r\n");
  EXPECT_EQ(call.messages, std::vector<std::string>{"one"});
  // The whole block is compared, so an X-Header repeated here would fail the test.
  EXPECT_EQ(call.trailer_block, "grpc-status: 0\r\nx-trailer: t\r\n");
}

// ---- the request stream ----

TEST(WebSocketTransport, BidirectionalStreamingAcrossTheEndOfTheRequestStream) {
  auto client = Open("/test.Echo/Bidi", std::string(kGrpcWebHeaders) + "x-test-id: bidi\r\n");

  // Each client message after the header block starts with one byte that is not part of the gRPC
  // data. It is built with std::string(1, '\0') because a plain "\0" literal would convert to an
  // empty string.
  ASSERT_TRUE(client->SendBinary(std::string(1, '\0') + GrpcFrame("alpha")).ok());
  Frame header = NextFrame(*client);
  EXPECT_EQ(header.flag, 0x80);
  EXPECT_EQ(header.bytes, "Content-Type: application/grpc+proto\r\n");
  EXPECT_EQ(NextMessage(*client), "alpha");

  // A leading 0x01 with bytes after it is a flag like any other, not the end.
  ASSERT_TRUE(client->SendBinary("\x01" + GrpcFrame("beta")).ok());
  EXPECT_EQ(NextMessage(*client), "beta");

  // A message split over three pieces, with an empty WebSocket message between them.
  std::string gamma = GrpcFrame("gamma");
  // The frame of "gamma" is 10 bytes, a 5-byte prefix and 5 letters, cut into 2 + 4 + 4. The first
  // cut falls inside the length field and the second after the "g", so both the prefix and the
  // text have to be put together across messages.
  ASSERT_TRUE(client->SendBinary(std::string(1, '\0') + gamma.substr(0, 2)).ok());
  ASSERT_TRUE(client->SendBinary("").ok());
  ASSERT_TRUE(client->SendBinary(std::string(1, '\0') + gamma.substr(2, 4)).ok());
  ASSERT_TRUE(client->SendBinary("\x01" + gamma.substr(6)).ok());
  EXPECT_EQ(NextMessage(*client), "gamma");

  // An empty response message is its prefix alone.
  ASSERT_TRUE(client->SendBinary(std::string(1, '\0') + GrpcFrame("")).ok());
  // Read() is used here instead of NextMessage to see the WebSocket message itself: flag 0 and a
  // length of 0, five zero bytes and nothing more.
  auto empty = client->Read();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->binary);
  EXPECT_EQ(empty->bytes, std::string(5, '\0'));
  // Two messages above began with 0x01 and had bytes behind them. Neither may have ended the
  // request stream by now.
  EXPECT_FALSE(Handlers().events().Happened("bidi", "request-ended"));

  // A message that is the single byte 0x01 ends the request stream.
  ASSERT_TRUE(client->SendBinary("\x01").ok());
  EXPECT_TRUE(Handlers().events().Wait("bidi", "request-ended"));
  CallTranscript rest = ReadWholeCall(*client);
  // Ending the request leaves the response side open: the handler still sends two messages and its
  // trailers, and the call does not count as cancelled.
  EXPECT_EQ(rest.messages, (std::vector<std::string>{"after-end-1", "after-end-2"}));
  EXPECT_EQ(rest.trailer_block, "grpc-status: 0\r\nx-trailer: t\r\n");
  EXPECT_TRUE(rest.closed);
  EXPECT_FALSE(Handlers().events().Happened("bidi", "cancelled"));
}

TEST(WebSocketTransport, TextMessageFailsTheRequestStream) {
  auto client = Open("/test.Echo/Bidi", std::string(kGrpcWebHeaders) + "x-test-id: text\r\n");
  ASSERT_TRUE(client->SendText("not binary").ok());
  CallTranscript call = ReadWholeCall(*client);
  // Happened() doesn't wait. It doesn't need to, because the whole answer has been read by now and
  // the handler's failed read came before it.
  EXPECT_TRUE(Handlers().events().Happened("text", "read-failed"));
  ASSERT_TRUE(call.trailer_block.has_value());
  // 13 is INTERNAL.
  EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-status"), "13");
  EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-message"),
            "websocket frame was not a binary frame");
}

TEST(WebSocketTransport, TextFormIsReadAsBase64AndAnsweredInBinary) {
  // The server runs in this process, so capturing stderr here also catches what its threads write.
  // The capture has to start before the call that logs the line.
  testing::internal::CaptureStderr();
  auto client = Open("/test.Echo/Bidi", "content-type: application/grpc-web-text\r\n");
  // "AAAAAAJoaQ==" is the base64 form of the frame of "hi".
  ASSERT_TRUE(client->SendBinary(std::string(1, '\0') + "AAAAAAJoaQ==").ok());
  // The leading byte of each client message stays outside the base64, and the end marker is the
  // same raw 0x01 as in the binary form.
  ASSERT_TRUE(client->SendBinary("\x01").ok());
  CallTranscript call = ReadWholeCall(*client);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("web socket text format requests not yet supported\n"), std::string::npos)
      << errors;
  // The request's content type had no "+proto", so the answer's has none either. The log line
  // calls the format unsupported, yet the message is decoded and echoed, in binary.
  EXPECT_EQ(call.header_block, "Content-Type: application/grpc\r\n");
  EXPECT_EQ(call.messages, (std::vector<std::string>{"hi", "after-end-1", "after-end-2"}));
}

// ---- the answer ----

TEST(WebSocketTransport, ImmediateFailureIsOneTrailerFrameThenTheClose) {
  auto client = Open("/test.Echo/Fail", kGrpcWebHeaders);
  CallTranscript call = ReadWholeCall(*client);
  // With no header frame sent, the content type travels in the trailer block along with the
  // status, here 9 (FAILED_PRECONDITION), and the handler's own x-why.
  EXPECT_FALSE(call.header_block.has_value());
  EXPECT_TRUE(call.messages.empty());
  EXPECT_EQ(call.trailer_block,
            "content-type: application/grpc+proto\r\ngrpc-message: it failed\r\ngrpc-status: 9\r\n"
            "x-why: because\r\n");
  EXPECT_EQ(call.raw.size(), 1u);  // the trailer frame in one message
  EXPECT_TRUE(call.closed);
  EXPECT_EQ(client->close_code(), 1000);
}

// ---- pings ----

TEST(WebSocketTransport, SilentCallIsPingedWithEmptyPayloads) {
  // The clock starts before the connection is opened. Started later, it could miss part of the
  // first interval, and two pings might then seem to arrive in less than two intervals.
  auto start = std::chrono::steady_clock::now();
  auto client = Open("/test.Echo/Silent", std::string(kGrpcWebHeaders) + "x-test-id: pinged\r\n");
  ASSERT_TRUE(client->WaitForPings(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kPingInterval);
  for (const std::string& payload : client->pings()) EXPECT_EQ(payload, "");

  // The client's close frame cancels the call.
  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(Handlers().events().Wait("pinged", "cancelled"));
}

TEST(WebSocketTransport, NoPingsWhileResponseMessagesFlow) {
  auto start = std::chrono::steady_clock::now();
  // 15 messages 100 ms apart take well over the 1000 ms interval in total, while each pause is far
  // below it. A ping timer that messages did not restart would fire during this call.
  auto client =
      Open("/test.Echo/Stream", std::string(kGrpcWebHeaders) + "x-count: 15\r\nx-gap-ms: 100\r\n");
  CallTranscript call = ReadWholeCall(*client);
  EXPECT_EQ(call.messages.size(), 15u);
  // The call outlasted the ping interval, yet the messages kept restarting the count.
  EXPECT_GT(std::chrono::steady_clock::now() - start, kPingInterval);
  EXPECT_TRUE(client->pings().empty()) << client->pings().size() << " pings";
}

// ---- refusals ----

TEST(WebSocketTransport, SubprotocolListIsNotTakenAsAWebSocketCall) {
  // The client is built directly here, since Open() expects a successful upgrade.
  WebSocketClient client(Port());
  // The third argument is the subprotocol header. The list contains the right name but is not
  // equal to it, so the request gets the answer of a plain HTTP/1.1 request to a gRPC path.
  auto answer = client.Upgrade("/test.Echo/Bidi", {}, "grpc-websockets, other");
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "gRPC requires HTTP/2\n");
}

// A WebSocket has no pre-flight: the upgrade itself is refused, byte for byte as below, with
// one log line that names the path without its query, and no call.
TEST(WebSocketTransport, UpgradeFromRefusedOriginIsAnswered403) {
  int calls_before = Handlers().calls();
  int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(Port());
  ASSERT_EQ(connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  socklen_t local_length = sizeof local;
  ASSERT_EQ(getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &local_length), 0);
  timeval limit{20, 0};
  setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  testing::internal::CaptureStderr();
  const std::string request =
      "GET /test.Echo/Bidi?page=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: grpc-websockets\r\n"
      "Origin: http://pages.example\r\n\r\n";
  ASSERT_EQ(send(socket_fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The server closes the connection after its answer.
  std::string wire;
  char buffer[4096];
  for (ssize_t n; (n = recv(socket_fd, buffer, sizeof buffer, 0)) > 0;) wire.append(buffer, n);
  close(socket_fd);
  std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(wire,
            "HTTP/1.1 403 Forbidden\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 45\r\n"
            "Connection: close\r\n"
            "\r\n"
            "origin \"http://pages.example\" is not allowed\n");
  EXPECT_EQ(errors,
            "Refused origin \"http://pages.example\" (not in the allowed origins): "
            "WebSocket upgrade /test.Echo/Bidi from 127.0.0.1:" +
                std::to_string(ntohs(local.sin_port)) + "\n");
  EXPECT_EQ(Handlers().calls(), calls_before);
}

TEST(WebSocketTransport, FailedHandshakeGetsItsOwnAnswerAndALogLine) {
  testing::internal::CaptureStderr();
  orbel_test::HttpClient http(Port());
  ASSERT_TRUE(http.connected());
  // The plain HTTP client is used because the handshake has to be wrong in one point: version 12,
  // where all the other upgrade headers are in order.
  auto response = http.RoundTrip("GET", "/test.Echo/Bidi",
                                 {{"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"Sec-WebSocket-Protocol", "grpc-websockets"},
                                  {"Sec-WebSocket-Version", "12"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_TRUE(http.WaitForClose(std::chrono::seconds(10)));
  std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 426);  // RFC 6455 section 4.4: the versions the server speaks
  EXPECT_EQ(response->Header("Sec-WebSocket-Version"), "13");
  EXPECT_NE(errors.find("Unable to upgrade websocket request: "), std::string::npos) << errors;
}

TEST(WebSocketTransport, NonBinaryFirstMessageMakesNoCall) {
  int calls_before = Handlers().calls();
  testing::internal::CaptureStderr();
  WebSocketClient client(Port());
  ASSERT_TRUE(client.Upgrade("/test.Echo/Bidi").ok());
  // The text would be a valid header block; it is refused just because it comes as a text message.
  ASSERT_TRUE(client.SendText(kGrpcWebHeaders).ok());
  EXPECT_TRUE(client.WaitForClose());
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("First websocket message is non-binary\n"), std::string::npos) << errors;
  EXPECT_EQ(Handlers().calls(), calls_before);
}

TEST(WebSocketTransport, MalformedHeaderBlockMakesNoCall) {
  int calls_before = Handlers().calls();
  testing::internal::CaptureStderr();
  WebSocketClient client(Port());
  ASSERT_TRUE(client.Upgrade("/test.Echo/Bidi").ok());
  // The first line is well formed and the second has no colon. The log must quote the line at
  // fault.
  ASSERT_TRUE(client.SendBinary("content-type: application/grpc-web\r\nno colon here\r\n").ok());
  EXPECT_TRUE(client.WaitForClose());
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Unable to parse websocket headers: malformed header line \"no colon "
                        "here\"\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(Handlers().calls(), calls_before);
}

// The first message is bounded as an HTTP request's header block is, and refused as
// readably: a status in a trailer frame, then the close code for a message too big.
TEST(WebSocketTransport, FirstMessageOverTheHeaderLimitIsRefusedWithAStatusAndCloseCode) {
  // [first message's size, the trailer frame's grpc-status]
  for (auto [size, code] : {std::pair{grpcweb::kMaxFirstMessageBytes, "9"},
                            std::pair{grpcweb::kMaxFirstMessageBytes + 1, "8"}}) {
    int calls_before = Handlers().calls();
    testing::internal::CaptureStderr();
    std::string block = std::string(kGrpcWebHeaders) + "x-pad: ";
    block += std::string(size - block.size() - 2, 'p') + "\r\n";
    ASSERT_EQ(block.size(), size);
    auto client = Open("/test.Echo/Fail", block);
    CallTranscript call = ReadWholeCall(*client);
    std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(call.trailer_block.has_value()) << size;
    EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-status"), code) << *call.trailer_block;
    EXPECT_TRUE(call.closed);
    if (size > grpcweb::kMaxFirstMessageBytes) {
      EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-message"),
                "the first websocket message, the request headers, exceeds 1048576 bytes");
      EXPECT_EQ(client->close_code(), 1009);
      EXPECT_NE(errors.find("Unable to read first websocket message: The WebSocket message "
                            "exceeded the locally configured limit\n"),
                std::string::npos)
          << errors;
      EXPECT_EQ(Handlers().calls(), calls_before);
    } else {
      EXPECT_EQ(client->close_code(), 1000);
      EXPECT_EQ(Handlers().calls(), calls_before + 1);
    }
  }
}

// Unlike a malformed block, this one parses, so the refusal can be sent to the client as a gRPC
// status: 3, INVALID_ARGUMENT. The handler is not reached in either case.
TEST(WebSocketTransport, RequestThatCannotBecomeACallIsATrailerFrameWithoutAHandler) {
  int calls_before = Handlers().calls();
  auto client = Open("/test.Echo/Bidi", "content-type: text/plain\r\n");
  CallTranscript call = ReadWholeCall(*client);
  EXPECT_FALSE(call.header_block.has_value());
  ASSERT_TRUE(call.trailer_block.has_value());
  EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-status"), "3") << *call.trailer_block;
  EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-message"),
            "invalid gRPC request content-type \"text/plain\"")
      << *call.trailer_block;
  EXPECT_TRUE(call.closed);
  EXPECT_EQ(Handlers().calls(), calls_before);
}

}  // namespace
}  // namespace orbel_test

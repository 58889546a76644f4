// The WebSocket transport end to end: the real daemon behind the dev bootstrap, the test
// orbel registered from a static web server on 127.0.0.1, and calls made frame by frame
// with the WebSocket test client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "portal_v1/platform.h"
#include "proxy.pb.h"
#include "quorutils/other.h"
#include "test_files.h"
#include "test_orbel.pb.h"
#include "tests/support/http/static_http_server.h"
#include "tests/support/http/websocket_client.h"

namespace orbel_test {
namespace {

// Makes gRPC calls over WebSocket connections against one daemon shared by all tests. A call is an
// upgrade, a binary message with the header block, flagged pieces of gRPC frames and a one-byte
// end marker; what comes back is read frame by frame or as a whole transcript. Tests that talk to
// the orbel first make sure it is registered, since the daemon starts with an empty cache. Because
// daemon and orbel live on between tests, counts are compared with an earlier reading instead of
// zero.
constexpr char kRegisterOrbel[] = "/orbelproxy.portal_v1/RegisterOrbel";
constexpr char kAppName[] = "websocket-test";
// Each line ends with its own line break, so further header lines can be appended directly.
constexpr char kGrpcWebHeaders[] = "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n";

orbelproxy::AppLaunchInfo LaunchInfo(const std::string& path, const std::string& hash) {
  orbelproxy::AppLaunchInfo info;
  info.set_name(kAppName);
  orbelproxy::Program& program = (*info.mutable_programs())[portal_v1::kPlatform];
  program.set_path(path);
  program.set_hash(hash);
  return info;
}

// Puts the flag byte in front of the data: Piece("ab") is the three bytes 00 61 62. The count
// constructor is needed because a string made from a "\0" literal would be empty.
std::string Piece(std::string_view bytes, char flag = '\0') {
  return std::string(1, flag) + std::string(bytes);
}

// Every value of `key` the orbel received, in order.
std::vector<std::string> MetadataValues(
    const google::protobuf::RepeatedPtrField<testorbel::Header>& metadata, const std::string& key) {
  std::vector<std::string> values;
  for (const testorbel::Header& header : metadata) {
    if (header.key() == key) values.push_back(header.value());
  }
  return values;
}

// One daemon and one registered test orbel for the whole suite.
class DaemonWebSocket : public testing::Test {
 protected:
  // Runs once before the first test. The executable is served before the daemon starts, and the
  // cache lies inside the temporary directory, so it goes away with it.
  static void SetUpTestSuite() {
    temp_dir_ = new TempDir("websocket_test");
    site_ = new StaticHttpServer();
    std::string executable = ReadFile(ORBEL_TEST_ORBEL_PATH);
    orbel_hash_ = new std::string(Md5(executable));
    site_->Serve("/orbels/test-orbel", {.body = executable});
    daemon_ =
        new DaemonProcess(DaemonOptions{.env = {{"QUOR_ORBEL_CACHE_DIR", *temp_dir_ / "cache"}}});
    // The result is not checked here; SetUp looks at the address before every test and fails each
    // one if there is none.
    daemon_->WaitForAddress();
  }

  static void TearDownTestSuite() {
    // The daemon goes first, while its web server and its cache directory still exist.
    delete daemon_;
    delete site_;
    delete temp_dir_;
    delete orbel_hash_;
  }

  void SetUp() override {
    ASSERT_NE(daemon_->address(), "") << "the daemon never announced itself";
  }

  // Upgrades and sends the header block; the call is then open.
  std::unique_ptr<WebSocketClient> Open(const std::string& method, const std::string& block,
                                        const Fields& upgrade_headers = {}) {
    auto client = std::make_unique<WebSocketClient>(static_cast<uint16_t>(daemon_->port()));
    EXPECT_TRUE(client->connected());
    auto answer = client->Upgrade(method, upgrade_headers);
    EXPECT_TRUE(answer.ok()) << answer.status();
    // The status may be read only when there is an answer: a failed result holds no value to look
    // into.
    if (answer.ok()) {
      EXPECT_EQ(answer->status, 101);
    }
    // The header block goes out without a flag byte, unlike the pieces that follow it.
    EXPECT_TRUE(client->SendBinary(block).ok());
    return client;
  }

  // Ends with a line break and no empty line, so a test can add header lines of its own.
  static std::string OrbelBlock() {
    return std::string(kGrpcWebHeaders) + "x-orbel-app-hash: " + *orbel_hash_ +
           "\r\nx-orbel-app-name: " + kAppName + "\r\n";
  }

  // Registers the test orbel once, over the WebSocket transport itself.
  void EnsureRegistered() {
    // Static, because GoogleTest makes a new fixture object for every test and a member would
    // start at false each time. It is set only after success, so a failed registration is tried
    // again by the next test.
    static bool registered = false;
    if (registered) return;
    // The origin travels in the upgrade request, where a browser would put it, and not in the
    // header block.
    auto client = Open(kRegisterOrbel, kGrpcWebHeaders, {{"Origin", site_->origin()}});
    ASSERT_TRUE(client
                    ->SendBinary(Piece(GrpcFrame(
                        LaunchInfo("/orbels/test-orbel", *orbel_hash_).SerializeAsString())))
                    .ok());
    // A message of the single byte 0x01, with no data after it, ends the request stream.
    ASSERT_TRUE(client->SendBinary("\x01").ok());
    auto call = ReadCall(*client);
    ASSERT_TRUE(call.ok()) << call.status();
    ASSERT_EQ(BlockValue(*call->trailer_block, "grpc-status"), "0") << *call->trailer_block;
    registered = true;
  }

  // A unary or server-streaming call to the orbel: one request, then the end marker.
  CallTranscript CallOrbel(const std::string& method, const std::string& request) {
    auto client = Open(method, OrbelBlock());
    EXPECT_TRUE(client->SendBinary(Piece(GrpcFrame(request))).ok());
    EXPECT_TRUE(client->SendBinary("\x01").ok());
    auto call = ReadCall(*client);
    EXPECT_TRUE(call.ok()) << call.status();
    // After a failed read the caller gets an empty transcript, so its own checks fail in turn
    // instead of reading a missing value.
    return call.value_or(CallTranscript{});
  }

  // Asks the orbel how many cancelled calls it has seen, letting it hold the answer until the
  // count reaches wait_for; 0 asks for the count as it stands. A broken reply gives 0, which fails
  // any check for at least one.
  unsigned CancelledCalls(unsigned wait_for) {
    testorbel::InfoRequest request;
    request.set_wait_cancelled(wait_for);
    CallTranscript call = CallOrbel("/testorbel.Orbel/Info", request.SerializeAsString());
    testorbel::InfoReply reply;
    EXPECT_EQ(call.messages.size(), 1u);
    if (call.messages.size() != 1 || !reply.ParseFromString(call.messages[0])) return 0;
    return reply.cancelled_calls();
  }

  // Pointers rather than objects, so that the suite's set-up and tear-down decide when each one is
  // made and destroyed.
  static TempDir* temp_dir_;
  static std::string* orbel_hash_;
  static StaticHttpServer* site_;
  static DaemonProcess* daemon_;
};

TempDir* DaemonWebSocket::temp_dir_ = nullptr;
std::string* DaemonWebSocket::orbel_hash_ = nullptr;
StaticHttpServer* DaemonWebSocket::site_ = nullptr;
DaemonProcess* DaemonWebSocket::daemon_ = nullptr;

TEST_F(DaemonWebSocket, RegistrationDownloadsFromTheUpgradesOwnOrigin) {
  // Split so that the E is not read as part of the hex escape.
  std::string executable =
      "\x7f"
      "ELF not really, but the digest is what counts";
  std::string hash = Md5(executable);
  site_->Serve("/orbels/other", {.body = executable});
  // The block names an origin where nothing listens: had it been used, the download fails.
  auto client =
      Open(kRegisterOrbel, std::string(kGrpcWebHeaders) + "origin: http://127.0.0.1:1\r\n\r\n",
           {{"Origin", site_->origin()}});
  ASSERT_TRUE(
      client->SendBinary(Piece(GrpcFrame(LaunchInfo("/orbels/other", hash).SerializeAsString())))
          .ok());
  ASSERT_TRUE(client->SendBinary("\x01").ok());
  auto call = ReadCall(*client);
  ASSERT_TRUE(call.ok()) << call.status();
  EXPECT_EQ(BlockValue(*call->trailer_block, "grpc-status"), "0") << *call->trailer_block;
  // The file lies under its digest in the cache, so the download really came from the origin of
  // the upgrade.
  EXPECT_EQ(ReadFile(*temp_dir_ / ("cache/" + hash)), executable);
}

TEST_F(DaemonWebSocket, BidirectionalChatWithTheOrbelAcrossTheEndOfTheRequestStream) {
  EnsureRegistered();
  // No final empty line; a caller identity and an origin of the page's own choosing, in the
  // first message and in the upgrade: the orbel sees only the true peer and the upgrade's
  // Origin.
  std::string block =
      OrbelBlock() + "x-orbel-remoteaddr: 10.9.9.9:9\r\norigin: http://elsewhere.example";
  auto client = Open("/testorbel.Orbel/Chat", block,
                     {{"Origin", site_->origin()},
                      {"U-A", "websocket-agent/1"},
                      {"X-Orbel-Remoteaddr", "10.1.1.1:1"}});
  std::string client_address = client->local_address();

  // The first request split over three pieces; the last piece's flag is 0x01.
  testorbel::ChatRequest first;
  first.set_text("one");
  std::string frame = GrpcFrame(first.SerializeAsString());
  ASSERT_TRUE(client->SendBinary(Piece(frame.substr(0, 3))).ok());
  ASSERT_TRUE(client->SendBinary(Piece(frame.substr(3, 4))).ok());
  ASSERT_TRUE(client->SendBinary(Piece(frame.substr(7), '\x01')).ok());

  auto header = client->ReadFrame();
  ASSERT_TRUE(header.ok()) << header.status();
  EXPECT_EQ(header->flag, 0x80);
  EXPECT_EQ(BlockValue(header->bytes, "Content-Type"), "application/grpc+proto") << header->bytes;

  auto read_reply = [&]() {
    testorbel::ChatReply reply;
    auto frame = client->ReadFrame();
    EXPECT_TRUE(frame.ok()) << frame.status();
    if (frame.ok()) {
      EXPECT_EQ(frame->flag, 0);
      EXPECT_TRUE(reply.ParseFromString(frame->bytes));
    }
    return reply;
  };
  testorbel::ChatReply reply = read_reply();
  EXPECT_EQ(reply.text(), "one");
  using Values = std::vector<std::string>;
  EXPECT_EQ(MetadataValues(reply.metadata(), "x-orbel-remoteaddr"), Values{client_address});
  EXPECT_EQ(MetadataValues(reply.metadata(), "origin"), Values{site_->origin()});
  EXPECT_EQ(MetadataValues(reply.metadata(), "u-a"), Values{"websocket-agent/1"});

  testorbel::ChatRequest second;
  second.set_text("two");
  ASSERT_TRUE(client->SendBinary(Piece(GrpcFrame(second.SerializeAsString()))).ok());
  reply = read_reply();
  EXPECT_EQ(reply.text(), "two");
  EXPECT_EQ(reply.received(), 2);

  // The end of the request stream reaches the orbel, whose answer still comes back.
  ASSERT_TRUE(client->SendBinary("\x01").ok());
  auto rest = ReadCall(*client);
  ASSERT_TRUE(rest.ok()) << rest.status();
  ASSERT_EQ(rest->messages.size(), 1u);
  ASSERT_TRUE(reply.ParseFromString(rest->messages[0]));
  EXPECT_TRUE(reply.half_closed());
  EXPECT_EQ(reply.received(), 2);
  EXPECT_EQ(BlockValue(*rest->trailer_block, "grpc-status"), "0");
  EXPECT_TRUE(rest->closed);
}

TEST_F(DaemonWebSocket, OrbelFailingAtOnceGivesOneTrailerFrameThenTheClose) {
  EnsureRegistered();
  testorbel::ChatRequest request;
  // Makes the orbel end the call with an error before any reply.
  request.set_finish(true);
  request.set_fail_code(9);
  request.set_fail_message("the orbel says no");
  CallTranscript call = CallOrbel("/testorbel.Orbel/Chat", request.SerializeAsString());
  // Without a reply there is no separate header frame; the content type is expected in the trailer
  // block instead.
  EXPECT_FALSE(call.header_block.has_value());
  EXPECT_TRUE(call.messages.empty());
  EXPECT_EQ(call.raw.size(), 1u);  // the trailer frame in one message
  ASSERT_TRUE(call.trailer_block.has_value());
  EXPECT_EQ(BlockValue(*call.trailer_block, "content-type"), "application/grpc+proto");
  EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-status"), "9");
  EXPECT_EQ(BlockValue(*call.trailer_block, "grpc-message"), "the orbel says no");
  EXPECT_TRUE(call.closed);
}

// Some servers end a successful call with the message "OK": the page gets the plain OK and
// the orbel's trailer metadata, after an answer and when the trailer frame is all there is.
TEST_F(DaemonWebSocket, OrbelsOkWithAMessageIsThePlainOk) {
  EnsureRegistered();
  struct Case {
    const char* name;
    bool answer_first;
    std::string trailer_block;
  };
  const Case cases[] = {
      {"after an answer", true, "grpc-status: 0\r\nx-orbel-trailer: t\r\n"},
      {"trailer frame alone", false,
       "content-type: application/grpc+proto\r\ngrpc-status: 0\r\nx-orbel-trailer: t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open("/testorbel.Orbel/Chat", OrbelBlock());
    if (c.answer_first) {
      testorbel::ChatRequest first;
      first.set_text("fine");
      ASSERT_TRUE(client->SendBinary(Piece(GrpcFrame(first.SerializeAsString()))).ok());
    }
    testorbel::ChatRequest finish;
    finish.set_finish(true);
    finish.set_fail_message("OK");
    testorbel::Header* trailer = finish.add_trailers();
    trailer->set_key("x-orbel-trailer");
    trailer->set_value("t");
    ASSERT_TRUE(client->SendBinary(Piece(GrpcFrame(finish.SerializeAsString()))).ok());
    ASSERT_TRUE(client->SendBinary("\x01").ok());
    auto call = ReadCall(*client);
    ASSERT_TRUE(call.ok()) << call.status();
    ASSERT_EQ(call->messages.size(), c.answer_first ? 1u : 0u);
    if (c.answer_first) {
      testorbel::ChatReply reply;
      ASSERT_TRUE(reply.ParseFromString(call->messages[0]));
      EXPECT_EQ(reply.text(), "fine");
    }
    ASSERT_TRUE(call->trailer_block.has_value());
    EXPECT_EQ(*call->trailer_block, c.trailer_block);
    EXPECT_EQ(BlockValue(*call->trailer_block, "grpc-message"), std::nullopt);
    EXPECT_TRUE(call->closed);
  }
}

TEST_F(DaemonWebSocket, TextMessageFailsTheCall) {
  EnsureRegistered();
  auto client = Open("/testorbel.Orbel/Chat", OrbelBlock());
  testorbel::ChatRequest request;
  request.set_text("before the text message");
  // A proper request goes first, so the text message arrives in a call that is already under way.
  ASSERT_TRUE(client->SendBinary(Piece(GrpcFrame(request.SerializeAsString()))).ok());
  ASSERT_TRUE(client->SendText("text").ok());
  auto call = ReadCall(*client);
  ASSERT_TRUE(call.ok()) << call.status();
  EXPECT_EQ(BlockValue(*call->trailer_block, "grpc-status"), "13") << *call->trailer_block;
  // A missing message becomes an empty string, so the search fails the check instead of reading an
  // absent value.
  EXPECT_NE(BlockValue(*call->trailer_block, "grpc-message")
                .value_or("")
                .find("websocket frame was not a binary frame"),
            std::string::npos)
      << *call->trailer_block;
}

TEST_F(DaemonWebSocket, ClosingTheSocketMidCallCancelsTheOrbelsCall) {
  EnsureRegistered();
  // Earlier tests may have left cancelled calls in the same orbel process, so the count before is
  // the base: if it is 1, the last check waits for 2.
  unsigned cancelled_before = CancelledCalls(0);

  auto client = Open("/testorbel.Orbel/Hang", OrbelBlock());
  testorbel::ChatRequest request;
  request.set_text("hanging");
  ASSERT_TRUE(client->SendBinary(Piece(GrpcFrame(request.SerializeAsString()))).ok());
  // The request stream is ended properly first, so only the loss of the connection is left to
  // cancel the call.
  ASSERT_TRUE(client->SendBinary("\x01").ok());
  // Header frame and the orbel's one reply: its call is running.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->ReadFrame().ok());
  // Comes after the two frames have been read; dropped sooner, the connection might be gone before
  // the orbel's call had started.
  client->Drop();

  // Answers only once the orbel has seen one more cancelled call.
  EXPECT_GE(CancelledCalls(cancelled_before + 1), cancelled_before + 1);
}

}  // namespace
}  // namespace orbel_test

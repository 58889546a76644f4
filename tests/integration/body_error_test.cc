// Calls whose request body breaks, through the real daemon and the test orbel, on each
// transport: the handler runs first (its metadata check wins), a broken body reaches it as
// a failed receive, the relay answers INTERNAL "failed proxying s2c: ...", and a gRPC-Web
// connection goes on serving after a bad body.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "daemon_process.h"
#include "daemon_test_support.h"
#include "test_orbel.pb.h"
#include "tests/support/http/http_client.h"
#include "tests/support/http/websocket_client.h"

namespace {

using orbel_test::HttpClient;
using orbel_test::HttpResponse;

// The parameter of the suite. The text form carries the same gRPC framing as the binary one,
// encoded as base64.
enum class Transport { kBinary, kText, kWebSocket };

// The result becomes part of the gtest test name, so it must be unique for each value and hold
// just letters, digits and underscores.
std::string Name(Transport transport) {
  switch (transport) {
    case Transport::kBinary:
      return "GrpcWebBinary";
    case Transport::kText:
      return "GrpcWebText";
    case Transport::kWebSocket:
      return "WebSocket";
  }
  // Reached by none of the listed values. With no default case in the switch, a compiler can warn
  // when a new transport is not handled.
  return "";
}

// 4194304 bytes. The expected texts below spell out this number and the next one, so they have to
// change together with it.
constexpr size_t kLimit = 4 * 1024 * 1024;

using orbel_test::GrpcFrame;
using orbel_test::GrpcPrefix;
using orbel_test::PercentDecode;

// A status of -1 means that none was found, which keeps a missing answer apart from 0, a
// successful call.
struct Answer {
  int grpc_status = -1;
  std::string grpc_message;
  std::vector<std::string> messages;
};

// The gRPC status of a gRPC-Web answer, from its trailer frame or (status only) its headers.
Answer FromHttp(const HttpResponse& response, bool text) {
  // The status is taken from the HTTP headers first and then overwritten by a trailer frame if
  // there is one. If the body can't be split into frames, the header values stand and no messages
  // are returned.
  Answer answer;
  std::string body =
      text ? orbel_test::DecodeTextBody(response.body).value_or("<not base64>") : response.body;
  std::string status = response.Header("grpc-status");
  std::string message = response.Header("grpc-message");
  auto frames = orbel_test::ParseGrpcFrames(body);
  if (frames.ok()) {
    for (const auto& frame : *frames) {
      // The high bit marks a trailer block; any other frame is a message.
      if (frame.flag & 0x80) {
        if (auto value = orbel_test::BlockValue(frame.bytes, "grpc-status")) status = *value;
        if (auto value = orbel_test::BlockValue(frame.bytes, "grpc-message")) message = *value;
      } else {
        answer.messages.push_back(frame.bytes);
      }
    }
  }
  // An empty string would make std::stoi throw, so a missing status leaves the -1 in place.
  if (!status.empty()) answer.grpc_status = std::stoi(status);
  // gRPC percent-encodes grpc-message on the wire; the tests compare the plain text.
  answer.grpc_message = PercentDecode(message);
  return answer;
}

// All tests of the suite share one daemon process, so each of them also runs against a daemon that
// has already been sent the broken bodies of the tests before it. The shared objects are static
// because gtest creates a new fixture object for each test.
class BodyErrorTest : public testing::TestWithParam<Transport> {
 protected:
  // The order matters: the test orbel is installed in the cache directory, and its hash noted,
  // before the daemon starts with that directory in its environment.
  static void SetUpTestSuite() {
    cache_ = new orbel_test::TempDir("relay-test", 0755);
    hash_ = new std::string(orbel_test::InstallTestOrbel(cache_->path()));
    daemon_ = new orbel_test::DaemonProcess(
        orbel_test::DaemonOptions{.env = {{"QUOR_ORBEL_CACHE_DIR", cache_->path()}}});
    daemon_->WaitForAddress();
  }
  // The daemon goes first, since it was started on the cache directory.
  static void TearDownTestSuite() {
    delete daemon_;
    delete hash_;
    delete cache_;
  }
  // The suite setup ignores what its wait for the address returns. A daemon that did not come up
  // is reported here, and the test body is then not run.
  void SetUp() override { ASSERT_FALSE(daemon_->address().empty()); }

  Transport transport() const { return GetParam(); }
  bool text() const { return transport() == Transport::kText; }

  // Lines without line ends: HttpRequest and CallOverWebSocket each add "\r\n" to them.
  static std::vector<std::string> OrbelHeaders() {
    return {"X-Orbel-App-Hash: " + *hash_, "X-Orbel-App-Name: body-errors"};
  }

  // The HTTP request of a gRPC-Web call with `body` (already in the call's form).
  std::string HttpRequest(const std::string& method, const std::vector<std::string>& headers,
                          const std::string& body) const {
    // Builds the head alone, up to and including the empty line. The body is passed in just for
    // its Content-Length, and must already be base64 in the text form, or the length would be
    // wrong.
    std::string request =
        "POST " + method + " HTTP/1.1\r\nHost: " + daemon_->address() +
        "\r\nContent-Type: application/grpc-web" + (text() ? "-text" : "") +
        "+proto\r\nX-Grpc-Web: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const std::string& line : headers) request += line + "\r\n";
    return request + "\r\n";
  }

  // One call whose request body is `bytes` (gRPC framing; encoded here for the text form),
  // or `raw_body` as it goes on the wire when given. `split`: headers and body in two writes.
  Answer Call(const std::string& method, const std::vector<std::string>& headers,
              const std::string& bytes, bool split = false, HttpClient* keep = nullptr,
              std::optional<std::string> raw_body = std::nullopt) {
    // The WebSocket path uses neither `split`, `keep` nor `raw_body`. Tests that depend on the
    // last two skip this transport.
    if (transport() == Transport::kWebSocket) return CallOverWebSocket(method, headers, bytes);
    // `raw_body` comes before everything else and is sent unencoded, which lets a test put invalid
    // base64 on the wire.
    std::string body = raw_body ? *raw_body : text() ? absl::Base64Escape(bytes) : bytes;
    // `own` is filled when the caller passes no client, and closes its connection at the end of
    // the call. A client passed as `keep` stays the caller's and can carry another call.
    std::unique_ptr<HttpClient> own;
    HttpClient* client = keep;
    if (client == nullptr) {
      own = std::make_unique<HttpClient>(static_cast<uint16_t>(daemon_->port()));
      client = own.get();
    }
    std::string head = HttpRequest(method, headers, body);
    // Two writes let the head reach the daemon before any of the body, so the call may start with
    // the body still to come. One write tends to deliver both at once. The answer must be the
    // same.
    if (split) {
      EXPECT_TRUE(client->SendRaw(head).ok());
      EXPECT_TRUE(client->SendRaw(body).ok());
    } else {
      EXPECT_TRUE(client->SendRaw(head + body).ok());
    }
    auto response = client->ReadResponse();
    EXPECT_TRUE(response.ok()) << response.status();
    // The default Answer has status -1, so the caller's own checks fail as well.
    if (!response.ok()) return {};
    // A failed gRPC call is still HTTP 200; the error is in grpc-status.
    EXPECT_EQ(response->status, 200);
    return FromHttp(*response, text());
  }

  Answer CallOverWebSocket(const std::string& method, const std::vector<std::string>& headers,
                           const std::string& bytes) {
    orbel_test::WebSocketClient client(static_cast<uint16_t>(daemon_->port()));
    EXPECT_TRUE(client.connected());
    auto upgrade = client.Upgrade(method);
    EXPECT_TRUE(upgrade.ok() && upgrade->status == 101);
    std::string block = "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n";
    // The call's metadata goes into the first WebSocket message, not into the upgrade request.
    for (const std::string& line : headers) block += line + "\r\n";
    EXPECT_TRUE(client.SendBinary(block).ok());
    // A call that ends at once closes the connection while the body may still be on its
    // way, so these sends may fail; the answer is what counts.
    (void)client.SendBinary(std::string(1, '\0') + bytes);
    (void)client.SendBinary("\x01");
    auto call = orbel_test::ReadCall(client);
    EXPECT_TRUE(call.ok()) << call.status();
    Answer answer;
    // Without a trailer block there is no status to report, and -1 is returned.
    if (!call.ok() || !call->trailer_block) return answer;
    answer.messages = call->messages;
    if (auto status = orbel_test::BlockValue(*call->trailer_block, "grpc-status")) {
      answer.grpc_status = std::stoi(*status);
    }
    answer.grpc_message =
        PercentDecode(orbel_test::BlockValue(*call->trailer_block, "grpc-message").value_or(""));
    return answer;
  }

  // Returns the bare protobuf bytes; the caller adds the gRPC prefix with GrpcFrame.
  static std::string ChatMessage(const std::string& text) {
    testorbel::ChatRequest request;
    request.set_text(text);
    return request.SerializeAsString();
  }

  static orbel_test::TempDir* cache_;
  static std::string* hash_;
  static orbel_test::DaemonProcess* daemon_;
};

orbel_test::TempDir* BodyErrorTest::cache_ = nullptr;
std::string* BodyErrorTest::hash_ = nullptr;
orbel_test::DaemonProcess* BodyErrorTest::daemon_ = nullptr;

// A body error in a forwarded call is a failed receive, which the relay reports.
struct BodyCase {
  std::string name;
  // In gRPC framing, before any base64: Call() encodes it when the transport is the text form.
  std::string bytes;
  std::string expected_message;
};

// Each case breaks one thing. The first message is 4194305 bytes, one over the limit. The second
// announces 10 bytes and brings 3. The third has the right length but sets the compressed flag in
// a call that names no compression.
std::vector<BodyCase> BodyCases() {
  return {
      {"OverTheLimit", GrpcFrame(std::string(kLimit + 1, 'x')),
       "failed proxying s2c: rpc error: code = ResourceExhausted desc = grpc: received message "
       "larger than max (4194305 vs. 4194304)"},
      {"EndsInsideAMessage", GrpcPrefix(0, 10) + "abc",
       "failed proxying s2c: rpc error: code = Internal desc = request body ends inside a "
       "message"},
      {"CompressedFlag", GrpcPrefix(1, 3) + "abc",
       "failed proxying s2c: rpc error: code = Internal desc = grpc: compressed flag set with "
       "identity or empty encoding"},
  };
}

TEST_P(BodyErrorTest, ABrokenBodyFailsTheRelaysReceive) {
  for (const BodyCase& c : BodyCases()) {
    for (bool split : {false, true}) {
      Answer answer = Call("/testorbel.Orbel/Chat", OrbelHeaders(), c.bytes, split);
      // The status is 13 (INTERNAL) in each case, even where the inner error is ResourceExhausted:
      // the relay wraps the receive error, and the original code survives just in the message
      // text.
      EXPECT_EQ(answer.grpc_status, 13) << c.name << " split " << split;
      EXPECT_EQ(answer.grpc_message, c.expected_message) << c.name << " split " << split;
      if (transport() == Transport::kWebSocket) break;  // one write per message anyway
    }
  }
}

TEST_P(BodyErrorTest, TheMetadataCheckWinsOverABrokenBody) {
  for (bool split : {false, true}) {
    // The hash header is left out and the body is broken too. Status 2 (UNKNOWN) with the metadata
    // text shows which of the two errors is reported.
    Answer answer = Call("/testorbel.Orbel/Chat", {"X-Orbel-App-Name: body-errors"},
                         GrpcPrefix(0, 10) + "abc", split);
    EXPECT_EQ(answer.grpc_status, 2) << "split " << split;
    EXPECT_EQ(answer.grpc_message, "please specify the x-orbel-app-hash") << "split " << split;
  }
  // The same order holds when a hash is given but is not valid, this time with a body over the
  // limit.
  Answer answer =
      Call("/testorbel.Orbel/Chat", {"X-Orbel-App-Hash: abc", "X-Orbel-App-Name: body-errors"},
           GrpcFrame(std::string(kLimit + 1, 'x')));
  EXPECT_EQ(answer.grpc_status, 2);
  EXPECT_EQ(answer.grpc_message, "Invalid Hash Value");
  // The failed dispatch is also logged on the daemon's stdout. The line comes from another
  // process, so the test waits for it.
  EXPECT_TRUE(daemon_
                  ->WaitForLine(orbel_test::Stream::kStdout,
                                "OrbelProxy: Error on dispatch \"abc\" Invalid Hash Value")
                  .has_value());
}

TEST_P(BodyErrorTest, RegisterOrbelRefusesAMessageOverTheLimitItself) {
  Answer answer =
      Call("/orbelproxy.portal_v1/RegisterOrbel", {}, GrpcFrame(std::string(kLimit + 1, 'x')));
  // The same oversized message as in BodyCases, but here the status is 8 (RESOURCE_EXHAUSTED) and
  // the text has no "failed proxying s2c" in front, because this call is not relayed to an orbel.
  EXPECT_EQ(answer.grpc_status, 8);
  EXPECT_EQ(answer.grpc_message, "grpc: received message larger than max (4194305 vs. 4194304)");
}

TEST_P(BodyErrorTest, ABadBodyLeavesTheConnectionServingTheNextCall) {
  if (transport() == Transport::kWebSocket) GTEST_SKIP() << "one call per connection";
  // FourGiBLength announces 4294967295 bytes and brings 3. Its HTTP body is still complete by its
  // Content-Length, so the connection can carry another request.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"OverTheLimit", GrpcFrame(std::string(kLimit + 1, 'x'))},
      {"FourGiBLength", GrpcPrefix(0, 0xffffffff) + "abc"},
      {"CompressedFlag", GrpcPrefix(1, 3) + "abc"},
  };
  for (const auto& [name, bytes] : bad) {
    HttpClient client(static_cast<uint16_t>(daemon_->port()));
    // Passing &client keeps this connection open for the second call below.
    Answer first = Call("/testorbel.Orbel/Chat", OrbelHeaders(), bytes, false, &client);
    EXPECT_EQ(first.grpc_status, 13) << name;
    // More bytes on the same connection: the next call is answered.
    Answer next = Call("/testorbel.Orbel/Say", OrbelHeaders(), GrpcFrame(ChatMessage("again")),
                       false, &client);
    // If the daemon left part of the first body unread, those bytes would be taken for the start
    // of this request and it would fail.
    EXPECT_EQ(next.grpc_status, 0) << name << ": " << next.grpc_message;
    ASSERT_EQ(next.messages.size(), 1u) << name;
    testorbel::ChatReply reply;
    ASSERT_TRUE(reply.ParseFromString(next.messages[0]));
    EXPECT_EQ(reply.text(), "again");
  }
}

TEST_P(BodyErrorTest, BadBase64IsAFailedReceiveAndTheConnectionGoesOn) {
  if (transport() != Transport::kText) GTEST_SKIP() << "the text form only";
  HttpClient client(static_cast<uint16_t>(daemon_->port()));
  // The empty `bytes` argument is not used, because a raw body is given. "AAAA" decodes to three
  // zero bytes, fewer than the five of a gRPC prefix, and "*" is not in the base64 alphabet.
  // InvalidArgument appears inside the message, while the status stays 13.
  Answer bad = Call("/testorbel.Orbel/Chat", OrbelHeaders(), "", false, &client, "AAAA*!!!");
  EXPECT_EQ(bad.grpc_status, 13);
  EXPECT_EQ(bad.grpc_message,
            "failed proxying s2c: rpc error: code = InvalidArgument desc = illegal base64 data in "
            "request body");
  Answer next =
      Call("/testorbel.Orbel/Say", OrbelHeaders(), GrpcFrame(ChatMessage("again")), false, &client);
  EXPECT_EQ(next.grpc_status, 0) << next.grpc_message;
}

// A chunk size that breaks HTTP: the call still gets its answer, then the connection closes
// (nothing after the broken chunk can be read), and a new connection is served.
TEST_P(BodyErrorTest, ABadChunkSizeIsAnsweredBeforeTheClose) {
  if (transport() == Transport::kWebSocket) GTEST_SKIP() << "HTTP bodies only";
  // The three faults: "zz" is not a hex number; 1 followed by sixteen hex zeros is 2^64, one more
  // than 64 bits can hold; and a chunk of size 3 is followed by "def" where its line end should
  // be.
  for (std::string chunk : {"zz\r\nabc\r\n", "10000000000000000\r\nabc\r\n", "3\r\nabcdef\r\n"}) {
    HttpClient client(static_cast<uint16_t>(daemon_->port()));
    std::string head = HttpRequest("/testorbel.Orbel/Chat", OrbelHeaders(), "");
    // An empty body makes HttpRequest write "Content-Length: 0", which is exactly the 17
    // characters replaced here. With another length the search would find nothing and replace()
    // would throw.
    head.replace(head.find("Content-Length: 0"), 17, "Transfer-Encoding: chunked");
    ASSERT_TRUE(client.SendRaw(head + chunk).ok());
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.ok()) << chunk << ": " << response.status();
    Answer answer = FromHttp(*response, text());
    EXPECT_EQ(answer.grpc_status, 13) << chunk;
    // Just the start is compared, as the rest may differ with the kind of fault.
    EXPECT_TRUE(answer.grpc_message.starts_with(
        "failed proxying s2c: rpc error: code = Internal desc = malformed request body: "))
        << chunk << ": " << answer.grpc_message;
    EXPECT_TRUE(client.WaitForClose(std::chrono::seconds(10))) << chunk;
  }
  // No client is passed, so this call opens a connection of its own.
  Answer fresh = Call("/testorbel.Orbel/Say", OrbelHeaders(), GrpcFrame(ChatMessage("fresh")));
  EXPECT_EQ(fresh.grpc_status, 0) << fresh.grpc_message;
}

// Runs each TEST_P above once per transport, with names that end in, for example, "/WebSocket".
INSTANTIATE_TEST_SUITE_P(Transports, BodyErrorTest,
                         testing::Values(Transport::kBinary, Transport::kText,
                                         Transport::kWebSocket),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return Name(info.param);
                         });

}  // namespace

// The relay call on its own: a call that the test drives, carried over a link to the test
// orbel, started here directly on a port of its own, with no daemon around it.
#include "relay/relay.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorutils/other.h"
#include "test_orbel.pb.h"
#include "tests/support/calls/test_server_call.h"
#include "tests/support/orbel/test_orbel_info.h"

namespace relay {
namespace {

using ::orbel_test::TestServerCall;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kInfo[] = "/testorbel.Orbel/Info";
constexpr char kChat[] = "/testorbel.Orbel/Chat";
constexpr char kSay[] = "/testorbel.Orbel/Say";
constexpr char kHang[] = "/testorbel.Orbel/Hang";

// What a caller's call says of itself; the relay passes it on as it is.
constexpr char kCallerAddress[] = "127.0.0.1:40000";
constexpr char kAppHash[] = "0123456789abcdef0123456789abcdef";

class RelayTest : public ::testing::Test {
 protected:
  // The test orbel as an orbel runs, serving on the port it is given; the test waits until
  // its server has taken a connection.
  void SetUp() override {
    absl::StatusOr<int> port = quorutils::GetFreePort("");
    ASSERT_TRUE(port.ok()) << port.status();
    address_ = "127.0.0.1:" + std::to_string(*port);
    std::string variable = "QUOR_ORBEL_PORT=" + std::to_string(*port);
    char* envp[] = {variable.data(), nullptr};
    std::string path = TEST_ORBEL_PATH;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // Tried again soon after a refused connection: the orbel binds its port just after start.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    auto channel = grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args);
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s))
        << "the test orbel did not listen on " << address_;
    link_ = std::make_shared<OrbelLink>(address_);
  }

  void TearDown() override {
    link_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    }
  }

  static grpcwire::Metadata Metadata() {
    return grpcwire::Metadata{{"x-orbel-app-hash", kAppHash},
                              {"x-orbel-app-name", "relay-test"},
                              {"x-orbel-remoteaddr", kCallerAddress}};
  }

  std::shared_ptr<TestServerCall> NewCall(const std::string& method, grpcwire::Metadata metadata) {
    return std::make_shared<TestServerCall>(method, std::move(metadata), address_);
  }

  // Relays `call` as a sender does: the caller's metadata less `own_names`, then `added`.
  void StartRelay(const std::shared_ptr<TestServerCall>& call,
                  std::span<const std::string_view> own_names = {},
                  std::vector<std::pair<std::string, std::string>> added = {}) {
    absl::StatusOr<OutgoingMetadata> metadata = ForwardedMetadata(call->metadata(), own_names);
    ASSERT_TRUE(metadata.ok()) << metadata.status();
    RelayRequest request;
    request.metadata = *std::move(metadata);
    request.added = std::move(added);
    Relay(call, link_, std::move(request));
  }

  std::shared_ptr<TestServerCall> Call(const std::string& method, grpcwire::Metadata metadata) {
    auto call = NewCall(method, std::move(metadata));
    StartRelay(call);
    return call;
  }

  // One Info call.
  testorbel::InfoReply Info(const grpcwire::Metadata& metadata, uint32_t wait_cancelled = 0,
                            std::span<const std::string_view> own_names = {},
                            std::vector<std::pair<std::string, std::string>> added = {}) {
    auto call = NewCall(kInfo, metadata);
    StartRelay(call, own_names, std::move(added));
    return orbel_test::AskInfo(*call, wait_cancelled);
  }

  static std::multimap<std::string, std::string> Headers(
      const google::protobuf::RepeatedPtrField<testorbel::Header>& headers) {
    std::multimap<std::string, std::string> out;
    for (const auto& header : headers) out.emplace(header.key(), header.value());
    return out;
  }

  std::string address_;
  pid_t pid_ = -1;
  std::shared_ptr<OrbelLink> link_;
};

TEST_F(RelayTest, MetadataReachesTheOrbelLessUserAgentAndTheConnectionsOwnFields) {
  grpcwire::Metadata metadata = Metadata();
  metadata.emplace("user-agent", "page-browser/1.0");
  // The page's HTTP/1.1 connection's own fields, which HTTP/2 forbids.
  const std::vector<std::string> connection_fields = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
  for (const std::string& name : connection_fields) metadata.emplace(name, "x");
  // grpc- names that are not the call's status, timing or coding are the page's metadata.
  metadata.emplace("grpc-foo", "1");
  metadata.emplace("grpc-previous-rpc-attempts", "2");
  metadata.emplace("origin", "http://127.0.0.1:3000");
  metadata.emplace("x-custom", "one");
  metadata.emplace("x-custom", "two");
  metadata.emplace("x-data-bin", std::string("\0\x01\xff", 3));
  metadata.emplace("content-type", "application/grpc");
  metadata.emplace(":authority", "127.0.0.1");
  metadata.emplace("grpc-accept-encoding", "gzip");
  // A name the sender sets itself: the caller's value gives way to the sender's.
  metadata.emplace("x-sender-own", "from the page");
  constexpr std::string_view kOwn[] = {"x-sender-own"};
  testorbel::InfoReply info = Info(metadata, 0, kOwn, {{"x-sender-own", "from the sender"}});
  std::multimap<std::string, std::string> received = Headers(info.metadata());
  for (const std::string& name : connection_fields) EXPECT_EQ(received.count(name), 0u) << name;
  for (auto [it, end] = received.equal_range("user-agent"); it != end; ++it) {
    EXPECT_THAT(it->second, ::testing::Not(HasSubstr("page-browser")));
  }
  EXPECT_THAT(received, ::testing::IsSupersetOf(std::multimap<std::string, std::string>{
                            {"origin", "http://127.0.0.1:3000"},
                            {"x-custom", "one"},
                            {"x-custom", "two"},
                            {"grpc-foo", "1"},
                            {"grpc-previous-rpc-attempts", "2"},
                            {"x-data-bin", std::string("\0\x01\xff", 3)},
                            {"x-orbel-remoteaddr", kCallerAddress},
                            {"x-orbel-app-hash", kAppHash},
                            {"x-orbel-app-name", "relay-test"}}));
  auto [own, own_end] = received.equal_range("x-sender-own");
  ASSERT_EQ(std::distance(own, own_end), 1);
  EXPECT_EQ(own->second, "from the sender");
}

TEST_F(RelayTest, StatusDetailsAndTrailersPassThroughHeadersWithoutAMessageDoNot) {
  auto call = Call(kChat, Metadata());
  testorbel::ChatRequest request;
  auto* header = request.add_headers();
  header->set_key("x-early");
  header->set_value("h");
  request.set_send_headers_now(true);
  request.set_finish(true);
  request.set_fail_code(9);
  request.set_fail_message("not now: 失败");
  request.set_fail_details(std::string("\x08\x09\0details", 10));
  auto* trailer = request.add_trailers();
  trailer->set_key("x-trailer");
  trailer->set_value("t");
  auto* binary = request.add_trailers();
  binary->set_key("x-trailer-bin");
  binary->set_value(std::string("\0\1", 2));
  call->Send(request.SerializeAsString());
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status->message, "not now: 失败");
  EXPECT_EQ(status->details, std::string("\x08\x09\0details", 10));
  EXPECT_EQ(status->trailers,
            (grpcwire::Metadata{{"x-trailer", "t"}, {"x-trailer-bin", std::string("\0\1", 2)}}));
  EXPECT_FALSE(call->headers().has_value());
  EXPECT_FALSE(call->NextMessage(0ms).has_value());
  EXPECT_EQ(call->finish_count(), 1);
}

// Answers are read ahead of a page that does not read, up to the bound and no further:
// the orbel's stream waits there. Small answers meet the message bound, large ones the
// byte bound.
struct ReadAhead {
  size_t text_bytes;
  int bound;  // messages handed to the page and not yet written
};

void PrintTo(const ReadAhead& read_ahead, std::ostream* out) {
  *out << read_ahead.text_bytes << " B answers, bound " << read_ahead.bound;
}

class RelayReadAheadTest : public RelayTest, public ::testing::WithParamInterface<ReadAhead> {};

TEST_P(RelayReadAheadTest, StreamsBothWaysWithTheAnswersReadAheadBounded) {
  const int kReplies = 20;
  auto call = Call(kChat, Metadata());
  call->PauseWrites(true);
  testorbel::ChatRequest request;
  request.set_text(std::string(GetParam().text_bytes, 'h'));
  request.set_replies(kReplies);
  auto* header = request.add_headers();
  header->set_key("x-early");
  header->set_value("h");
  call->Send(request.SerializeAsString());
  for (int i = 0; i < GetParam().bound; ++i) ASSERT_TRUE(call->NextMessage(10s).has_value()) << i;
  // The page does not read: nothing more is handed over until it does.
  EXPECT_FALSE(call->NextMessage(100ms).has_value());
  call->PauseWrites(false);
  for (int i = GetParam().bound; i < kReplies; ++i) {
    std::optional<std::string> message = call->NextMessage(10s);
    ASSERT_TRUE(message.has_value()) << i;
    testorbel::ChatReply reply;
    ASSERT_TRUE(reply.ParseFromString(*message));
    EXPECT_EQ(reply.index(), i);
    EXPECT_EQ(reply.text(), request.text());
  }
  request.Clear();
  request.set_text("again");
  call->Send(request.SerializeAsString());
  std::optional<std::string> message = call->NextMessage(10s);
  ASSERT_TRUE(message.has_value());
  testorbel::ChatReply reply;
  ASSERT_TRUE(reply.ParseFromString(*message));
  EXPECT_EQ(reply.received(), 2);
  call->CloseSend();
  message = call->NextMessage(10s);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(reply.ParseFromString(*message));
  EXPECT_TRUE(reply.half_closed());
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kOk);
  ASSERT_TRUE(call->headers().has_value());
  EXPECT_EQ(call->headers()->count("x-early"), 1u);
  EXPECT_EQ(call->max_outstanding_writes(), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RelayReadAheadTest,
    ::testing::Values(ReadAhead{5, static_cast<int>(kResponseReadAhead)},
                      // Three of these pass the byte bound: the third is the last read.
                      ReadAhead{kResponseReadAheadBytes / 3 + 1024, 3}),
    [](const ::testing::TestParamInfo<ReadAhead>& info) {
      return info.param.text_bytes < 1024 ? std::string("MessageBound") : std::string("ByteBound");
    });

TEST_F(RelayTest, AUnaryMethodIsRelayedAsAStreamWithTheHalfClose) {
  auto call = Call(kSay, Metadata());
  testorbel::ChatRequest request;
  request.set_text("one");
  call->Send(request.SerializeAsString());
  call->CloseSend();
  std::optional<std::string> message = call->NextMessage(10s);
  ASSERT_TRUE(message.has_value());
  testorbel::ChatReply reply;
  ASSERT_TRUE(reply.ParseFromString(*message));
  EXPECT_EQ(reply.text(), "one");
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kOk);
}

// A request that is all here before the relay starts goes out with its half-close on
// the last message; the orbel still sees each message, in order, and then the end.
class RelayWholeRequestTest : public RelayTest, public ::testing::WithParamInterface<int> {};

TEST_P(RelayWholeRequestTest, EveryMessageThenTheHalfClose) {
  const int kMessages = GetParam();
  auto call = NewCall(kChat, Metadata());
  for (int i = 0; i < kMessages; ++i) {
    testorbel::ChatRequest request;
    request.set_text("m" + std::to_string(i));
    call->Send(request.SerializeAsString());
  }
  call->CloseSend();
  ASSERT_TRUE(call->request_complete());
  StartRelay(call);
  for (int i = 0; i <= kMessages; ++i) {
    std::optional<std::string> message = call->NextMessage(10s);
    ASSERT_TRUE(message.has_value()) << i;
    testorbel::ChatReply reply;
    ASSERT_TRUE(reply.ParseFromString(*message));
    EXPECT_EQ(reply.received(), i == kMessages ? kMessages : i + 1);
    if (i < kMessages) {
      EXPECT_EQ(reply.text(), "m" + std::to_string(i));
    } else {
      EXPECT_TRUE(reply.half_closed());
    }
  }
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kOk) << status->message;
}

INSTANTIATE_TEST_SUITE_P(Messages, RelayWholeRequestTest, ::testing::Values(0, 1, 3));

// The orbel's OK is the plain OK for the caller, whatever message the orbel attached to
// it (some servers send "OK"); its trailer metadata still passes.
TEST_F(RelayTest, OkWithoutAMessage) {
  for (const char* orbel_message : {"", "OK"}) {
    SCOPED_TRACE(orbel_message);
    auto call = Call(kChat, Metadata());
    testorbel::ChatRequest request;
    request.set_finish(true);
    request.set_fail_message(orbel_message);
    auto* trailer = request.add_trailers();
    trailer->set_key("x-trailer");
    trailer->set_value("t");
    call->Send(request.SerializeAsString());
    std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, absl::StatusCode::kOk);
    EXPECT_EQ(status->message, "");
    EXPECT_EQ(status->trailers, (grpcwire::Metadata{{"x-trailer", "t"}}));
    EXPECT_FALSE(call->NextMessage(0ms).has_value());
  }
}

TEST_F(RelayTest, CancellationAndDeadlinesReachTheOrbel) {
  testorbel::InfoReply before = Info(Metadata());
  auto call = Call(kHang, Metadata());
  testorbel::ChatRequest request;
  request.set_text("hang");
  call->Send(request.SerializeAsString());
  call->CloseSend();
  ASSERT_TRUE(call->NextMessage(10s).has_value());
  call->Cancel();
  // Answers only once the orbel has seen one more cancelled call.
  testorbel::InfoReply after = Info(Metadata(), before.cancelled_calls() + 1);
  EXPECT_EQ(after.cancelled_calls(), before.cancelled_calls() + 1);

  auto timed = NewCall(kHang, Metadata());
  timed->set_deadline(std::chrono::steady_clock::now() + 300ms);
  StartRelay(timed);
  timed->Send(request.SerializeAsString());
  timed->CloseSend();
  std::optional<grpcwire::CallStatus> status = timed->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kDeadlineExceeded);
}

TEST_F(RelayTest, AFailedReadFromTheCallerIsInternal) {
  auto call = Call(kChat, Metadata());
  call->FailNextRead(absl::ResourceExhaustedError("message too large"));
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kInternal);
  EXPECT_EQ(status->message,
            "failed proxying s2c: rpc error: code = ResourceExhausted desc = message too large");
}

}  // namespace
}  // namespace relay

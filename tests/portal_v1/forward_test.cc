#include "portal_v1/forward.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_orbel.pb.h"
#include "tests/support/calls/test_server_call.h"
#include "tests/support/emulation.h"

namespace portal_v1 {
namespace {

using ::orbel_test::ConnectAs;
using ::orbel_test::Connection;
using ::orbel_test::StdoutCapture;
using ::orbel_test::TempDir;
using ::orbel_test::TestListener;
using ::orbel_test::TestServerCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr char kInfo[] = "/testorbel.Orbel/Info";
constexpr char kChat[] = "/testorbel.Orbel/Chat";
constexpr char kSay[] = "/testorbel.Orbel/Say";
constexpr char kHang[] = "/testorbel.Orbel/Hang";

class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest()
      : hash_(orbel_test::InstallTestOrbel(cache_.path())),
        root_connection_(ConnectAs(listener_, geteuid())),
        forwarder_(ForwarderSettings{cache_.path(), listener_.address(), {}}, lock_, conns_) {}

  ~ForwardTest() override {
    // End every orbel this test started, and see each end.
    for (int pid : started_) {
      int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // already gone
      kill(pid, SIGTERM);
      pollfd ended{fd, POLLIN, 0};
      EXPECT_EQ(poll(&ended, 1, 10000), 1) << "orbel " << pid << " did not end";
      close(fd);
    }
  }

  grpcwire::Metadata Metadata(const Connection& connection, const std::string& permissions = "") {
    grpcwire::Metadata metadata{{"x-orbel-app-hash", hash_},
                                {"x-orbel-app-name", "forward-test"},
                                {"x-orbel-remoteaddr", connection.client_address}};
    if (!permissions.empty()) metadata.emplace("x-orbel-app-permissions", permissions);
    return metadata;
  }
  grpcwire::Metadata Metadata() { return Metadata(root_connection_); }

  std::shared_ptr<TestServerCall> Call(const std::string& method, grpcwire::Metadata metadata) {
    auto call = std::make_shared<TestServerCall>(method, std::move(metadata), listener_.address());
    forwarder_.Forward(call);
    return call;
  }

  // One Info call; remembers the orbel so that the test ends it.
  testorbel::InfoReply Info(const grpcwire::Metadata& metadata, uint32_t wait_cancelled = 0) {
    auto call = Call(kInfo, metadata);
    testorbel::InfoRequest request;
    request.set_wait_cancelled(wait_cancelled);
    call->Send(request.SerializeAsString());
    call->CloseSend();
    testorbel::InfoReply reply;
    std::optional<std::string> message = call->NextMessage(10s);
    EXPECT_TRUE(message.has_value());
    if (message) {
      EXPECT_TRUE(reply.ParseFromString(*message));
    }
    std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
    EXPECT_TRUE(status.has_value());
    if (status) {
      EXPECT_EQ(status->code, absl::StatusCode::kOk) << status->message;
    }
    std::lock_guard lock(started_mu_);  // two threads may call at once
    if (reply.pid() != 0 &&
        std::find(started_.begin(), started_.end(), reply.pid()) == started_.end()) {
      started_.push_back(reply.pid());
    }
    return reply;
  }

  static std::multimap<std::string, std::string> Headers(
      const google::protobuf::RepeatedPtrField<testorbel::Header>& headers) {
    std::multimap<std::string, std::string> out;
    for (const auto& header : headers) out.emplace(header.key(), header.value());
    return out;
  }

  TempDir cache_ = orbel_test::OrbelTempDir();
  std::string hash_;
  TestListener listener_;
  Connection root_connection_;
  InstanceRegistry conns_;
  SerialQueue lock_;
  Forwarder forwarder_;
  std::mutex started_mu_;
  std::vector<int> started_;  // orbel processes; guarded by started_mu_
};

TEST_F(ForwardTest, TwoSimultaneousFirstCallsLaunchOnce) {
  std::vector<std::string> lines;
  testorbel::InfoReply first, second;
  {
    StdoutCapture capture;
    std::thread other([&] { second = Info(Metadata()); });
    first = Info(Metadata());
    other.join();
    lines = capture.Lines();
  }
  EXPECT_NE(first.pid(), 0);
  EXPECT_EQ(first.pid(), second.pid());
  const std::string forward =
      "Forward request /testorbel.Orbel/Info to " + hash_ + " " + std::to_string(geteuid());
  EXPECT_THAT(lines,
              ElementsAre("The Orbel \"" + hash_ + "\" is running for user " +
                              std::to_string(geteuid()) + "(" + std::to_string(geteuid()) + ")",
                          forward, forward));
  EXPECT_EQ(conns_.size(), 1u);
}

TEST_F(ForwardTest, UsersAndPermissionOrdersGetInstancesOfTheirOwn) {
  Connection nobody = ConnectAs(listener_, orbel_test::kNobody);
  testorbel::InfoReply as_root = Info(Metadata());
  testorbel::InfoReply as_nobody = Info(Metadata(nobody));
  EXPECT_EQ(as_root.uid(), geteuid());
  EXPECT_EQ(as_nobody.uid(), orbel_test::kNobody);
  EXPECT_NE(as_root.pid(), as_nobody.pid());

  StdoutCapture capture;
  testorbel::InfoReply ab = Info(Metadata(nobody, R"([{"type":"a"},{"type":"b"}])"));
  testorbel::InfoReply ba = Info(Metadata(nobody, R"([{"type":"b"},{"type":"a"}])"));
  testorbel::InfoReply ab_again = Info(Metadata(nobody, R"([{"type":"a"},{"type":"b"}])"));
  EXPECT_NE(ab.pid(), ba.pid());
  EXPECT_EQ(ab.pid(), ab_again.pid());
  EXPECT_EQ(conns_.size(), 4u);
}

TEST_F(ForwardTest, AnOrbelThatExitedIsStartedAgain) {
  testorbel::InfoReply first = Info(Metadata());
  AppMeta meta;
  {
    absl::StatusOr<AppMeta> parsed = parseMetadata(listener_.address(), Metadata());
    ASSERT_TRUE(parsed.ok());
    meta = *parsed;
  }
  auto call = Call(kChat, Metadata());
  testorbel::ChatRequest request;
  request.set_exit(true);
  call->Send(request.SerializeAsString());
  call->WaitFinished(10s);
  ASSERT_TRUE(conns_.WaitUntilAbsent(meta.UUID(), 10s));
  testorbel::InfoReply second = Info(Metadata());
  EXPECT_NE(second.pid(), 0);
  EXPECT_NE(first.pid(), second.pid());
}

TEST_F(ForwardTest, MetadataReachesTheOrbelLessUserAgentAndTheConnectionsOwnFields) {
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
  testorbel::InfoReply info = Info(metadata);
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
                            {"x-orbel-remoteaddr", root_connection_.client_address},
                            {"x-orbel-app-hash", hash_},
                            {"x-orbel-app-name", "forward-test"}}));
}

TEST_F(ForwardTest, StatusDetailsAndTrailersPassThroughHeadersWithoutAMessageDoNot) {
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

class ForwardReadAheadTest : public ForwardTest, public ::testing::WithParamInterface<ReadAhead> {};

TEST_P(ForwardReadAheadTest, StreamsBothWaysWithTheAnswersReadAheadBounded) {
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
    Bounds, ForwardReadAheadTest,
    ::testing::Values(ReadAhead{5, static_cast<int>(relay::kResponseReadAhead)},
                      // Three of these pass the byte bound: the third is the last read.
                      ReadAhead{relay::kResponseReadAheadBytes / 3 + 1024, 3}),
    [](const ::testing::TestParamInfo<ReadAhead>& info) {
      return info.param.text_bytes < 1024 ? std::string("MessageBound") : std::string("ByteBound");
    });

TEST_F(ForwardTest, AUnaryMethodIsRelayedAsAStreamWithTheHalfClose) {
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
class ForwardWholeRequestTest : public ForwardTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForwardWholeRequestTest, EveryMessageThenTheHalfClose) {
  const int kMessages = GetParam();
  auto call = std::make_shared<TestServerCall>(kChat, Metadata(), listener_.address());
  for (int i = 0; i < kMessages; ++i) {
    testorbel::ChatRequest request;
    request.set_text("m" + std::to_string(i));
    call->Send(request.SerializeAsString());
  }
  call->CloseSend();
  ASSERT_TRUE(call->request_complete());
  forwarder_.Forward(call);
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

INSTANTIATE_TEST_SUITE_P(Messages, ForwardWholeRequestTest, ::testing::Values(0, 1, 3));

// The orbel's OK is the plain OK for the caller, whatever message the orbel attached to
// it (some servers send "OK"); its trailer metadata still passes.
TEST_F(ForwardTest, OkWithoutAMessage) {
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

TEST_F(ForwardTest, CancellationAndDeadlinesReachTheOrbel) {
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

  auto timed = std::make_shared<TestServerCall>(kHang, Metadata(), listener_.address());
  timed->set_deadline(std::chrono::steady_clock::now() + 300ms);
  forwarder_.Forward(timed);
  timed->Send(request.SerializeAsString());
  timed->CloseSend();
  std::optional<grpcwire::CallStatus> status = timed->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kDeadlineExceeded);
}

TEST_F(ForwardTest, AFailedReadFromTheCallerIsInternal) {
  auto call = Call(kChat, Metadata());
  call->FailNextRead(absl::ResourceExhaustedError("message too large"));
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kInternal);
  EXPECT_EQ(status->message,
            "failed proxying s2c: rpc error: code = ResourceExhausted desc = message too large");
}

TEST_F(ForwardTest, AnIllegalHeaderIsRefusedBeforeAnyLaunchAndServingGoesOn) {
  StdoutCapture capture;
  grpcwire::Metadata metadata = Metadata();
  metadata.emplace("x-bad", "a\x01z");
  auto call = Call(kInfo, metadata);
  call->CloseSend();
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status->message, HasSubstr("x-bad"));

  metadata = Metadata();
  metadata.emplace("X-Upper", "v");
  call = Call(kInfo, metadata);
  status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status->message, HasSubstr("X-Upper"));

  // Nothing was started for them, and they wrote nothing.
  EXPECT_EQ(conns_.size(), 0u);
  EXPECT_THAT(capture.Lines(), IsEmpty());
  EXPECT_NE(Info(Metadata()).pid(), 0);
}

TEST_F(ForwardTest, MetadataFailuresAreUnknownAndWriteNothing) {
  grpcwire::Metadata metadata = Metadata();
  metadata.erase("x-orbel-app-hash");
  StdoutCapture capture;
  auto call = Call(kInfo, metadata);
  std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kUnknown);
  EXPECT_EQ(status->message, "please specify the x-orbel-app-hash");
  EXPECT_THAT(capture.Lines(), IsEmpty());
}

TEST_F(ForwardTest, LaunchFailuresWriteTheDispatchLine) {
  if (orbel_test::UnderEmulator()) GTEST_SKIP() << orbel_test::kEmulatorLosesExecErrors;
  Connection nobody = ConnectAs(listener_, orbel_test::kNobody);
  struct Case {
    grpcwire::Metadata metadata;
    absl::StatusCode code;
    std::string message;
  };
  grpcwire::Metadata bad_hash = Metadata();
  bad_hash.find("x-orbel-app-hash")->second = "nothex";
  grpcwire::Metadata missing = Metadata();
  missing.find("x-orbel-app-hash")->second = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {bad_hash, absl::StatusCode::kUnknown, "Invalid Hash Value"},
      {missing, absl::StatusCode::kUnknown, "No such file or directory"},
      {Metadata(nobody, R"([{"type":"root"}])"), absl::StatusCode::kPermissionDenied, hash_},
  };
  for (const Case& c : cases) {
    StdoutCapture capture;
    auto call = Call(kInfo, c.metadata);
    std::optional<grpcwire::CallStatus> status = call->WaitFinished(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, c.code);
    EXPECT_THAT(status->message, HasSubstr(c.message));
    const std::string hash = c.metadata.find("x-orbel-app-hash")->second;
    EXPECT_THAT(capture.Lines(),
                ElementsAre("OrbelProxy: Error on dispatch \"" + hash + "\" " + status->message));
  }
  EXPECT_EQ(conns_.size(), 0u);
}

}  // namespace
}  // namespace portal_v1

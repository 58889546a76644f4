// The daemon's forwarding: a call to the orbel instance of its app identity, launched on
// first use, once per identity, and the refusals that start nothing. The relay that carries
// a call once it is there has its own tests (tests/relay/relay_test.cc).
#include "portal_v1/forward.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_orbel.pb.h"
#include "tests/support/calls/test_server_call.h"
#include "tests/support/emulation.h"
#include "tests/support/orbel/test_orbel_info.h"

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

class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest()
      : hash_(orbel_test::InstallTestOrbel(cache_.path())),
        root_connection_(ConnectAs(listener_, geteuid())),
        forwarder_(ForwarderSettings{cache_.path(), listener_.address(), {}}, lock_, conns_) {}

  // The body runs before the members are destroyed, so the forwarder and registry still exist
  // while the orbels end.
  ~ForwardTest() override {
    // End every orbel this test started, and see each end.
    for (int pid : started_) {
      // A pidfd becomes readable when its process ends, whether or not that process is a child of
      // the test. It is opened before the signal is sent, so the poll below watches this process
      // even if its number is reused afterwards.
      int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // already gone
      kill(pid, SIGTERM);
      pollfd ended{fd, POLLIN, 0};
      // poll gives 1 when the process has ended, 0 after ten seconds without an end, and -1 on an
      // error; only the first passes.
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
    testorbel::InfoReply reply = orbel_test::AskInfo(*call, wait_cancelled);
    std::lock_guard lock(started_mu_);  // two threads may call at once
    if (reply.pid() != 0 &&
        std::find(started_.begin(), started_.end(), reply.pid()) == started_.end()) {
      started_.push_back(reply.pid());
    }
    return reply;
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
    // The second caller runs on its own thread so that both calls can find no orbel running yet.
    std::thread other([&] { second = Info(Metadata()); });
    first = Info(Metadata());
    other.join();
    lines = capture.Lines();
  }
  // Two failed calls would both report pid 0 and pass the equality check below.
  EXPECT_NE(first.pid(), 0);
  EXPECT_EQ(first.pid(), second.pid());
  const std::string forward =
      "Forward request /testorbel.Orbel/Info to " + hash_ + " " + std::to_string(geteuid());
  // ElementsAre wants exactly these lines in this order: one launch line, then one forward line
  // per call. A second launch would add a line and fail.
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
  // The same permissions in another order count as a different instance; only a repeat of the same
  // order, as in ab_again, finds the running one.
  testorbel::InfoReply ba = Info(Metadata(nobody, R"([{"type":"b"},{"type":"a"}])"));
  testorbel::InfoReply ab_again = Info(Metadata(nobody, R"([{"type":"a"},{"type":"b"}])"));
  EXPECT_NE(ab.pid(), ba.pid());
  EXPECT_EQ(ab.pid(), ab_again.pid());
  // Four instances for five calls: root, nobody without permissions, nobody with a then b, and
  // nobody with b then a.
  EXPECT_EQ(conns_.size(), 4u);
}

TEST_F(ForwardTest, AnOrbelThatExitedIsStartedAgain) {
  testorbel::InfoReply first = Info(Metadata());
  AppMeta meta;
  {
    // Parsing the same metadata as the first call gives the UUID under which the registry holds
    // that orbel.
    absl::StatusOr<AppMeta> parsed = parseMetadata(listener_.address(), Metadata());
    ASSERT_TRUE(parsed.ok());
    meta = *parsed;
  }
  auto call = Call(kChat, Metadata());
  testorbel::ChatRequest request;
  request.set_exit(true);
  call->Send(request.SerializeAsString());
  call->WaitFinished(10s);
  // Without this wait the next call could still be matched to the orbel that is exiting.
  ASSERT_TRUE(conns_.WaitUntilAbsent(meta.UUID(), 10s));
  testorbel::InfoReply second = Info(Metadata());
  EXPECT_NE(second.pid(), 0);
  EXPECT_NE(first.pid(), second.pid());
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

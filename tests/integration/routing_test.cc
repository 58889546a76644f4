// The daemon's front door and ProxyService routing, through the real binaries: requests
// that cannot be gRPC calls, the registration method's decoding, and forwarding of every
// other method path.
#include <gtest/gtest.h>

#include <string>

#include "daemon_process.h"
#include "portal_v1/platform.h"
#include "proxy.pb.h"
#include "tests/support/http/grpc_web_client.h"

namespace orbel_test {
namespace {

constexpr char kRegisterOrbel[] = "/orbelproxy.portal_v1/RegisterOrbel";
constexpr int kUnknown = 2;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

// One daemon serves the whole suite, which saves a start for each test. Tests therefore share its
// state and must not depend on their order.
class Routing : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonProcess();
    // The result is not checked here. A daemon that didn't start shows up in SetUp as port 0, and
    // each test then fails with a clear message.
    daemon_->WaitForAddress();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(daemon_->port(), 0) << "the daemon never announced itself"; }
  int port() const { return daemon_->port(); }

  static DaemonProcess* daemon_;
};
DaemonProcess* Routing::daemon_ = nullptr;

TEST_F(Routing, PlainGetIsAnswered500) {
  HttpResponse answer = Exchange(port(), "GET", "/");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "gRPC requires HTTP/2\n");
  EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
}

TEST_F(Routing, UndecodableRegistrationFailsInternal) {
  // Each 0xff byte says that the varint goes on, so the field tag never ends and parsing fails.
  // The HTTP status is still 200, because gRPC reports the failure in its own status.
  GrpcWebAnswer answer = GrpcWebCall(port(), kRegisterOrbel, {"\xff\xff\xff\xff"});
  EXPECT_EQ(answer.http.status, 200);
  EXPECT_EQ(answer.grpc_status, kInternal);
  EXPECT_TRUE(answer.messages.empty());
}

TEST_F(Routing, RegistrationNeedsExactlyOneRequestMessage) {
  EXPECT_EQ(GrpcWebCall(port(), kRegisterOrbel, {}).grpc_status, kInternal);
  // An empty string is a valid AppLaunchInfo, so it is the number of messages that fails here, not
  // their content.
  EXPECT_EQ(GrpcWebCall(port(), kRegisterOrbel, {"", ""}).grpc_status, kInternal);
}

TEST_F(Routing, RegistrationIgnoresAnUnknownFieldThree) {
  // Field 3 (length-delimited "x") and a programs entry for another platform.
  orbelproxy::AppLaunchInfo info;
  (*info.mutable_programs())["darwin/arm64"].set_hash("0123456789abcdef0123456789abcdef");
  std::string payload = std::string("\x1a\x01x", 3) + info.SerializeAsString();
  GrpcWebAnswer answer = GrpcWebCall(port(), kRegisterOrbel, {payload});
  EXPECT_EQ(answer.grpc_status, kUnknown);
  EXPECT_EQ(answer.grpc_message,
            std::string("Can't find the orbel at platform \"") + portal_v1::kPlatform + "\"");
}

TEST_F(Routing, OtherMethodsOfTheOwnServiceAreForwarded) {
  // The first path has the registration's service name but another method, the second a foreign
  // service; both must reach the same handler.
  for (const char* path : {"/orbelproxy.portal_v1/Other", "/some.Service/Method"}) {
    GrpcWebAnswer answer = GrpcWebCall(port(), path, {""});
    EXPECT_NE(answer.grpc_status, kUnimplemented) << path;
    // The forwarding handler's first question: which orbel?
    EXPECT_EQ(answer.grpc_status, kUnknown) << path;
    EXPECT_EQ(answer.grpc_message, "please specify the x-orbel-app-hash") << path;
  }
}

}  // namespace
}  // namespace orbel_test

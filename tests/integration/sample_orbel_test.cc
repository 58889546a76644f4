// The sample orbel started directly, as any local program could reach it: with the
// daemon's token in its environment it refuses calls that do not carry that token.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "greeter.grpc.pb.h"
#include "gtest/gtest.h"
#include "quorutils/other.h"

extern char** environ;

namespace {

class SampleOrbelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<int> port = quorutils::GetFreePort("");
    ASSERT_TRUE(port.ok()) << port.status();
    // These two entries are the orbel's whole environment; nothing is inherited from the test.
    // envp points into these strings, so the vector must stay unchanged until the spawn returns.
    std::vector<std::string> entries = {"QUOR_ORBEL_PORT=" + std::to_string(*port),
                                        "QUOR_ORBEL_TOKEN=" + std::string(kToken)};
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = SAMPLE_ORBEL_PATH;
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    grpc::ChannelArguments args;
    // Keeps a proxy set in the test's environment from taking over the loopback connection.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(*port),
                                         grpc::InsecureChannelCredentials(), args);
    // The new process needs time to open its port, so the channel keeps trying for up to 20
    // seconds.
    ASSERT_TRUE(
        channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
        << "the sample orbel did not listen";
  }

  void TearDown() override {
    // pid_ stays -1 when SetUp stops before the spawn, and kill with -1 would signal every process
    // the test may reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  grpc::Status SayHello(const std::vector<std::string>& tokens) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // Each token becomes its own metadata entry under the same key, so two tokens are sent as two
    // values.
    for (const std::string& token : tokens) context.AddMetadata("x-orbel-token", token);
    sample::HelloRequest request;
    request.set_name("test");
    sample::HelloReply reply;
    return sample::Greeter::NewStub(channel_)->SayHello(&context, request, &reply);
  }

  static constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(SampleOrbelTest, RefusesCallsWithoutTheDaemonsToken) {
  EXPECT_EQ(SayHello({}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(SayHello({"fedcba9876543210fedcba9876543210"}).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // The right token doesn't help when a second value comes with it.
  EXPECT_EQ(SayHello({kToken, "other"}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The same call passes with the right token alone, so the refusals above were about the token
  // and not about a broken server.
  grpc::Status allowed = SayHello({kToken});
  EXPECT_TRUE(allowed.ok()) << allowed.error_message();
}

}  // namespace

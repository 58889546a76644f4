// The daemon's announcement to the bootstrap, made with the relay's own HTTP/2 client, is the
// call gRPC++'s generated stub made before it: the same method, request bytes and hash, no
// deadline, and the same failure texts. A real gRPC++ server records both calls; the stub's
// call is made here exactly as the daemon used to make it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap.grpc.pb.h"
#include "portal_v1/register.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

// What one AttachProxy call brought to the bootstrap.
struct Seen {
  std::string request;  // the RuntimeInfo as sent, serialised
  bool has_deadline = false;
  std::string authority;
};

class RecordingBootstrap final : public quor::orbel::bootstrap::Service {
 public:
  grpc::Status AttachProxy(grpc::ServerContext* context, const quor::orbel::RuntimeInfo* request,
                           quor::orbel::RuntimeInfo* answer) override {
    std::lock_guard lock(mu_);
    grpc::string_ref authority = context->ExperimentalGetAuthority();
    seen_.push_back(Seen{request->SerializeAsString(),
                         context->deadline() != std::chrono::system_clock::time_point::max(),
                         std::string(authority.data(), authority.size())});
    *answer = *request;
    return answer_;
  }
  void Answer(grpc::Status status) {
    std::lock_guard lock(mu_);
    answer_ = std::move(status);
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  grpc::Status answer_ = grpc::Status::OK;
  std::vector<Seen> seen_;
};

class AttachProxyCall : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&bootstrap_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    address_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now());
    unsetenv("QUOR_ORBEL_BOOTSTRAP_HASH");
  }

  // The call as the daemon made it with gRPC++ until now, its failure as the daemon wrote it.
  static absl::Status StubCall(const std::string& target, const std::vector<std::string>& addrs) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto stub = quor::orbel::bootstrap::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments));
    quor::orbel::RuntimeInfo info;
    for (const std::string& addr : addrs) info.add_addrs(addr);
    info.set_platform(ORBEL_PLATFORM);  // the build's, as the daemon names it
    if (const char* hash = std::getenv("QUOR_ORBEL_BOOTSTRAP_HASH"); hash != nullptr) {
      info.set_hash(hash);
    }
    grpc::ClientContext context;
    quor::orbel::RuntimeInfo ignored;
    grpc::Status status = stub->AttachProxy(&context, info, &ignored);
    if (status.ok()) return absl::OkStatus();
    absl::Status plain(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
    return absl::Status(plain.code(), quorutils::GrpcErrorText(plain));
  }

  int port_ = 0;
  std::string address_;
  RecordingBootstrap bootstrap_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(AttachProxyCall, SendsWhatTheStubSentWithTheHashAndNoDeadline) {
  const std::vector<std::string> addrs = {"http://127.0.0.1:39211"};
  for (std::optional<std::string> hash :
       {std::optional<std::string>("a hash \"of\" 任何 text"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    if (hash) {
      setenv("QUOR_ORBEL_BOOTSTRAP_HASH", hash->c_str(), 1);
    } else {
      unsetenv("QUOR_ORBEL_BOOTSTRAP_HASH");
    }
    ASSERT_TRUE(reportRuntimeInfo(address_, addrs).ok());
    ASSERT_TRUE(StubCall(address_, addrs).ok());
    std::vector<Seen> seen = bootstrap_.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].request, seen[1].request);
    EXPECT_FALSE(seen[0].has_deadline);
    EXPECT_EQ(seen[0].authority, seen[1].authority);
    quor::orbel::RuntimeInfo info;
    ASSERT_TRUE(info.ParseFromString(seen[0].request));
    EXPECT_EQ(info.hash(), hash.value_or(""));
    EXPECT_EQ(info.platform(), ORBEL_PLATFORM);
    ASSERT_EQ(info.addrs_size(), 1);
    EXPECT_EQ(info.addrs(0), addrs[0]);
  }
}

TEST_F(AttachProxyCall, ARefusalReadsAsTheStubsDid) {
  const grpc::Status answers[] = {
      {grpc::StatusCode::PERMISSION_DENIED, "refused by the bootstrap"},
      {grpc::StatusCode::UNAVAILABLE, "not now"},
      {grpc::StatusCode::INTERNAL, "拒绝 100% \"quoted\"\n"},
      {grpc::StatusCode::UNKNOWN, ""},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(2000, 'x')},
  };
  for (const grpc::Status& answer : answers) {
    bootstrap_.Answer(answer);
    absl::Status ours = reportRuntimeInfo(address_, {"http://127.0.0.1:1"});
    absl::Status stub = StubCall(address_, {"http://127.0.0.1:1"});
    EXPECT_FALSE(ours.ok());
    EXPECT_EQ(ours, stub) << answer.error_message();
  }
}

TEST_F(AttachProxyCall, AnUnreachableBootstrapFailsAtOnceAsTheStubsDid) {
  // A port that was just free: nothing listens there.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  close(probe);
  for (const std::string& target : {"127.0.0.1:" + port, "dns:///127.0.0.1:" + port,
                                    "ipv4:127.0.0.1:" + port, "[::1]:" + port}) {
    absl::Status ours = reportRuntimeInfo(target, {"http://127.0.0.1:1"});
    EXPECT_EQ(ours, StubCall(target, {"http://127.0.0.1:1"})) << target;
  }
  // A name that does not resolve: the same code and the same text up to the resolver's own
  // detail.
  for (const std::string& target : {std::string("00"), std::string("no-such-host.invalid:1")}) {
    absl::Status ours = reportRuntimeInfo(target, {"http://127.0.0.1:1"});
    absl::Status stub = StubCall(target, {"http://127.0.0.1:1"});
    EXPECT_EQ(ours.code(), absl::StatusCode::kUnavailable) << target;
    EXPECT_EQ(ours.code(), stub.code()) << target;
    const std::string prefix =
        "rpc error: code = Unavailable desc = DNS resolution failed for " + target + ": ";
    EXPECT_EQ(std::string(ours.message()).rfind(prefix, 0), 0u) << ours;
    EXPECT_EQ(std::string(stub.message()).rfind(prefix, 0), 0u) << stub;
  }
}

}  // namespace
}  // namespace portal_v1

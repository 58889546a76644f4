#include "relay/readiness.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorutils/file.h"

namespace relay {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// As long as a launch gives a fresh orbel.
constexpr std::chrono::seconds kTimeout{5};

// A loopback socket bound to a port of its own and not listening: connections to the port
// are refused for as long as it is open.
quorutils::UniqueFd BoundSocket(int& port) {
  quorutils::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return socket_fd;
}

// A real gRPC server on `port` (0: one it chooses, written back), answering every method as
// unimplemented: readiness only needs its HTTP/2.
struct GrpcServer {
  explicit GrpcServer(int& port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(absl::StrCat("127.0.0.1:", port), grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
    EXPECT_NE(server, nullptr);
  }
  ~GrpcServer() {
    if (server) server->Shutdown();
  }
  grpc::CallbackGenericService service;
  std::unique_ptr<grpc::Server> server;
};

// What listens on the port a wait is given.
enum class Peer {
  kGrpcServer,
  kGrpcServerLater,  // nothing until the wait's third look at its abandon
  kNothing,          // bound, never listening: every connection is refused
  kSilent,           // listening, never accepting: connected, and never a byte
  kClosesAtOnce,     // accepts and closes
  kHttp1,            // accepts and answers HTTP/1.1, holding the connection
  kAbandoned,        // nothing; the abandon gives its reason at its third call
};

struct WaitOutcome {
  absl::Status status;
  std::string address;
  std::chrono::nanoseconds elapsed;
  int accepted = 0;  // connections the listener took
};

WaitOutcome WaitFor(Peer peer) {
  int port = 0;
  quorutils::UniqueFd listener = BoundSocket(port);
  std::optional<GrpcServer> server;
  if (peer == Peer::kGrpcServer) {
    listener.reset();
    server.emplace(port);
  }
  if (peer == Peer::kSilent || peer == Peer::kClosesAtOnce || peer == Peer::kHttp1) {
    EXPECT_EQ(listen(listener.get(), 64), 0);
  }
  // Accepts until the listener is shut down.
  std::atomic<int> accepted = 0;
  std::thread acceptor;
  if (peer == Peer::kClosesAtOnce || peer == Peer::kHttp1) {
    acceptor = std::thread([&] {
      const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      std::vector<quorutils::UniqueFd> held;
      for (;;) {
        quorutils::UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        ++accepted;
        if (peer == Peer::kHttp1) {
          EXPECT_GT(send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL), 0);
          held.push_back(std::move(connection));
        }
      }
    });
  }
  int looks = 0;
  ReadinessAbandon abandon = [&]() -> std::optional<absl::Status> {
    if (++looks != 3) return std::nullopt;
    if (peer == Peer::kAbandoned) return absl::UnknownError("the orbel exited with status 3");
    if (peer == Peer::kGrpcServerLater) {
      listener.reset();
      server.emplace(port);
    }
    return std::nullopt;
  };
  auto started = Clock::now();
  WaitOutcome outcome;
  outcome.address = absl::StrCat("127.0.0.1:", port);
  outcome.status = AwaitReady(outcome.address, started + kTimeout, abandon).status();
  outcome.elapsed = Clock::now() - started;
  if (acceptor.joinable()) {
    shutdown(listener.get(), SHUT_RDWR);  // ends the pending accept
    acceptor.join();
  }
  outcome.accepted = accepted;
  return outcome;
}

// Every case at once, so that the ones that wait out the whole deadline take it only once.
TEST(ReadinessTest, ReadyOnlyOnceAnHttp2ServerAnswersThePreface) {
  struct Case {
    const char* name;
    Peer peer;
    absl::StatusCode want;
    std::string message = "";
  };
  const std::vector<Case> cases = {
      {"grpc server", Peer::kGrpcServer, absl::StatusCode::kOk},
      {"grpc server after refusals", Peer::kGrpcServerLater, absl::StatusCode::kOk},
      {"nothing listens", Peer::kNothing, absl::StatusCode::kDeadlineExceeded},
      {"silent listener", Peer::kSilent, absl::StatusCode::kDeadlineExceeded},
      {"closes at once", Peer::kClosesAtOnce, absl::StatusCode::kDeadlineExceeded},
      {"answers HTTP/1.1", Peer::kHttp1, absl::StatusCode::kDeadlineExceeded},
      {"abandoned", Peer::kAbandoned, absl::StatusCode::kUnknown, "the orbel exited with status 3"},
  };
  std::vector<std::future<WaitOutcome>> outcomes;
  for (const Case& c : cases) outcomes.push_back(std::async(std::launch::async, WaitFor, c.peer));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    WaitOutcome outcome = outcomes[i].get();
    EXPECT_EQ(outcome.status.code(), c.want) << outcome.status;
    if (c.want == absl::StatusCode::kDeadlineExceeded) {
      EXPECT_THAT(outcome.status.message(), HasSubstr(outcome.address));
      EXPECT_GE(outcome.elapsed, kTimeout - std::chrono::milliseconds(100));
      EXPECT_LT(outcome.elapsed, kTimeout + std::chrono::seconds(2));
    } else {
      EXPECT_EQ(outcome.status.message(), c.message);
      EXPECT_LT(outcome.elapsed, std::chrono::seconds(2));
    }
    // A connection that is dropped or answered wrongly is given up at once, not after its
    // attempt's time limit, and tried again after a short back-off.
    if (c.peer == Peer::kClosesAtOnce || c.peer == Peer::kHttp1) {
      EXPECT_GE(outcome.accepted, 10);
    }
  }
}

}  // namespace
}  // namespace relay

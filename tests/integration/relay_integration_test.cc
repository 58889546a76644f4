// The relay through the real daemon: gRPC-Web requests on real sockets, some from sockets
// that belong to another user, reaching the test orbel started from a temporary cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "daemon_process.h"
#include "daemon_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "portal_v1/launch.h"
#include "portal_v1/platform.h"
#include "proxy.pb.h"
#include "test_files.h"
#include "test_orbel.pb.h"
#include "tests/support/http/static_http_server.h"

namespace {

// The few pieces of gRPC-Web this test needs, over a socket it made itself.
std::string Frame(const std::string& message) {
  // The five-byte prefix starts with a zero flag byte, which marks an uncompressed data message,
  // followed by the length in big-endian order. A 300-byte message gets 00 00 00 01 2c. An empty
  // message still yields a frame of five bytes.
  std::string frame(5, '\0');
  uint32_t size = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(size >> (24 - 8 * i) & 0xff);
  return frame + message;
}

// grpc_status stays empty when neither a trailer nor a header gave one. A lost or cut-off answer
// therefore fails a comparison with 0 instead of passing as success.
struct GrpcWebAnswer {
  std::vector<std::string> messages;
  std::optional<int> grpc_status;
  std::string grpc_message;
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80 up.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Header lines "name: value" of a block, names lower-cased.
std::map<std::string, std::string> HeaderBlock(const std::string& block) {
  // A repeated name keeps its last value. A status line such as "HTTP/1.1 200 OK" has no colon and
  // is skipped, so callers can pass the whole head.
  std::map<std::string, std::string> headers;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find("\r\n", at);
    // Callers cut the block before its blank line, so the last line may lack a line end. Its end
    // is then the block's size, and stepping two further ends the loop.
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers[Lower(line.substr(0, colon))] = value;
    }
    at = end + 2;
  }
  return headers;
}

// Parses a whole HTTP/1.1 answer (the daemon closes the connection after it).
GrpcWebAnswer ParseAnswer(const std::string& raw) {
  GrpcWebAnswer answer;
  size_t head_end = raw.find("\r\n\r\n");
  // An empty string from a failed Exchange also ends here, as an answer with no messages and no
  // status.
  if (head_end == std::string::npos) return answer;
  std::map<std::string, std::string> headers = HeaderBlock(raw.substr(0, head_end));
  std::string body = raw.substr(head_end + 4);
  if (Lower(headers["transfer-encoding"]) == "chunked") {
    std::string joined;
    // Joins the chunks and drops their size lines. With "5\r\nhello\r\n0\r\n\r\n" the size line
    // ends at 1, the data is taken from 3, and the next size line is read at 1 + 2 + 5 + 2 = 10,
    // where the zero size stops the loop.
    for (size_t at = 0;;) {
      size_t size_end = body.find("\r\n", at);
      if (size_end == std::string::npos) break;
      size_t size = std::stoul(body.substr(at, size_end - at), nullptr, 16);
      if (size == 0) break;
      joined.append(body, size_end + 2, size);
      at = size_end + 2 + size + 2;
    }
    body = joined;
  }
  std::map<std::string, std::string> trailers;
  // Each turn needs a whole five-byte prefix, so fewer bytes left at the end are ignored. This
  // must run on the joined body, because a chunk border can fall inside a frame.
  for (size_t at = 0; at + 5 <= body.size();) {
    uint8_t flag = static_cast<uint8_t>(body[at]);
    uint32_t size = 0;
    // The shift binds tighter than the or, so the bytes 00 00 01 2c build up to 300. Without the
    // unsigned cast a byte from 0x80 up would be sign-extended and spoil the higher bits.
    for (int i = 1; i <= 4; ++i) size = size << 8 | static_cast<uint8_t>(body[at + i]);
    std::string payload = body.substr(at + 5, size);
    at += 5 + size;
    // The top bit of the flag marks the trailer frame, whose payload is header lines rather than a
    // protobuf message.
    if (flag & 0x80) {
      trailers = HeaderBlock(payload);
    } else {
      answer.messages.push_back(payload);
    }
  }
  // A call that fails before any message may carry its status in the HTTP headers, with no trailer
  // frame. Headers only fill in what is absent, so a trailer wins when both are present.
  for (const char* name : {"grpc-status", "grpc-message"}) {
    if (!trailers.contains(name) && headers.contains(name)) trailers[name] = headers[name];
  }
  if (trailers.contains("grpc-status")) answer.grpc_status = std::stoi(trailers["grpc-status"]);
  const std::string& message = trailers["grpc-message"];
  // The message is percent-encoded. In "a%3Ab" the percent sign at 1 takes "3A", adds a colon and
  // moves on to the "b". A percent sign with fewer than two characters after it is copied as it
  // is.
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '%' && i + 2 < message.size()) {
      answer.grpc_message += static_cast<char>(std::stoi(message.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      answer.grpc_message += message[i];
    }
  }
  return answer;
}

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class RelayIntegrationTest : public ::testing::Test {
 protected:
  // The environment is taken by value so that the lambda can add the two directories to a
  // subclass's settings. hash_ is initialised before daemon_, so the test orbel is already in the
  // cache when the daemon's options are built.
  explicit RelayIntegrationTest(std::map<std::string, std::optional<std::string>> env = {})
      : hash_(orbel_test::InstallTestOrbel(cache_.path())), daemon_([&] {
          env["QUOR_ORBEL_CACHE_DIR"] = cache_.path();
          env["TMPDIR"] = tmp_.path();
          return orbel_test::DaemonOptions{.env = env};
        }()) {}

  // A fatal failure here keeps the test body from running, so the helpers below can rely on the
  // daemon's port and address.
  void SetUp() override { ASSERT_FALSE(daemon_.WaitForAddress().empty()); }

  // Sends one HTTP/1.1 request on a connection whose client socket belongs to `owner`, to
  // the daemon or the one on `port`; gives the socket, or none when it could not be sent.
  orbel_test::UniqueFd Send(uid_t owner, const std::string& request, int port = 0) {
    orbel_test::UniqueFd socket = orbel_test::SocketOwnedBy(owner);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port != 0 ? port : daemon_.port()));
    if (connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return {};
    timeval limit{30, 0};
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
      sent += static_cast<size_t>(n);
    }
    return socket;
  }

  // Sends one request and gives the whole answer (the request asks the daemon to close
  // the connection after it).
  std::string Exchange(uid_t owner, const std::string& request, int port = 0) {
    orbel_test::UniqueFd socket = Send(owner, request, port);
    if (!socket) return {};
    std::string raw;
    char buffer[16384];
    for (ssize_t n; (n = recv(socket.get(), buffer, sizeof buffer, 0)) > 0;) {
      raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
  }

  // A gRPC-Web request with one message.
  std::string Request(const std::string& path, const std::string& message,
                      const std::vector<std::string>& header_lines) {
    // Content-Length counts the framed body, so it is the message size plus five: an empty message
    // is sent with a length of 5.
    std::string body = Frame(message);
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + daemon_.address() +
                          "\r\nContent-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const std::string& line : header_lines) request += line + "\r\n";
    return request + "\r\n" + body;
  }

  // One gRPC-Web call on a connection whose client socket belongs to `owner`.
  GrpcWebAnswer Call(uid_t owner, const std::string& path, const std::string& message,
                     const std::vector<std::string>& header_lines) {
    return ParseAnswer(Exchange(owner, Request(path, message, header_lines)));
  }

  // Starts a call of the orbel's Hang method, which stays open until the caller leaves;
  // gives its socket once the answer has begun (the call is then in flight), or none.
  orbel_test::UniqueFd StartHangingCall(uid_t owner, const std::vector<std::string>& headers) {
    orbel_test::UniqueFd socket = Send(
        owner,
        Request("/testorbel.Orbel/Hang", testorbel::ChatRequest().SerializeAsString(), headers));
    char buffer[1];
    // One byte of the HTTP answer is enough to show that the call has begun. It is consumed here,
    // so the socket can't be given to ParseAnswer later; it serves to hold the call open for as
    // long as the caller keeps it.
    if (!socket || recv(socket.get(), buffer, sizeof buffer, 0) != 1) return {};
    return socket;
  }

  std::vector<std::string> AppHeaders() const {
    return {"X-Orbel-App-Hash: " + hash_, "X-Orbel-App-Name: integration"};
  }

  // Failures are recorded with EXPECT because the fatal assertions can't be used in a function
  // that returns a value. A failed call gives back an empty reply with pid 0, so tests that use
  // the pid check it first.
  testorbel::InfoReply Info(uid_t owner, std::vector<std::string> extra = {}) {
    std::vector<std::string> headers = AppHeaders();
    headers.insert(headers.end(), extra.begin(), extra.end());
    GrpcWebAnswer answer =
        Call(owner, "/testorbel.Orbel/Info", testorbel::InfoRequest().SerializeAsString(), headers);
    EXPECT_EQ(answer.grpc_status, 0) << answer.grpc_message;
    testorbel::InfoReply reply;
    EXPECT_EQ(answer.messages.size(), 1u);
    if (!answer.messages.empty()) {
      EXPECT_TRUE(reply.ParseFromString(answer.messages[0]));
    }
    return reply;
  }

  // Registers the test orbel as a page of `site` would, the call's socket `owner`'s: the
  // site serves it, and a page's calls run only what its own site served. Gives the status.
  std::optional<int> RegisterFrom(orbel_test::StaticHttpServer& site, uid_t owner) {
    site.Serve("/orbel", {.body = orbel_test::ReadFile(cache_.path() + "/" + hash_)});
    orbelproxy::AppLaunchInfo registration;
    (*registration.mutable_programs())[portal_v1::kPlatform].set_path("/orbel");
    (*registration.mutable_programs())[portal_v1::kPlatform].set_hash(hash_);
    return Call(owner, "/orbelproxy.portal_v1/RegisterOrbel", registration.SerializeAsString(),
                {"Origin: " + site.origin()})
        .grpc_status;
  }

  orbel_test::TempDir cache_ = orbel_test::OrbelTempDir();
  // Debug output files go here.
  orbel_test::TempDir tmp_ = orbel_test::OrbelTempDir();
  std::string hash_;
  orbel_test::DaemonProcess daemon_;
};

TEST_F(RelayIntegrationTest, AnotherUsersCallRunsTheOrbelAsThatUser) {
  // A page's call runs only what its own origin served.
  orbel_test::StaticHttpServer site;
  ASSERT_EQ(RegisterFrom(site, orbel_test::kNobody), 0);
  testorbel::InfoReply info =
      Info(orbel_test::kNobody,
           {"User-Agent: page-browser/1.0", "Origin: " + site.origin(), "X-Custom: yes"});
  EXPECT_EQ(info.uid(), orbel_test::kNobody);
  EXPECT_EQ(info.gid(), orbel_test::kNobody);
  EXPECT_THAT(info.groups(), ::testing::IsEmpty());
  EXPECT_THAT(info.fds(), UnorderedElementsAre(0, 1, 2));
  std::multimap<std::string, std::string> received;
  for (const auto& header : info.metadata()) received.emplace(header.key(), header.value());
  EXPECT_EQ(received.count("connection"), 0u);
  for (auto [it, end] = received.equal_range("user-agent"); it != end; ++it) {
    EXPECT_THAT(it->second, ::testing::Not(HasSubstr("page-browser")));
  }
  EXPECT_EQ(received.count("x-custom"), 1u);
  EXPECT_EQ(received.count("origin"), 1u);
  ASSERT_EQ(received.count("x-orbel-remoteaddr"), 1u);
  EXPECT_THAT(received.find("x-orbel-remoteaddr")->second, HasSubstr("127.0.0.1:"));

  EXPECT_TRUE(daemon_
                  .WaitForLine(orbel_test::Stream::kStdout,
                               "The Orbel \"" + hash_ + "\" is running for user 65534(65534)")
                  .has_value());
  EXPECT_TRUE(daemon_
                  .WaitForLine(orbel_test::Stream::kStdout,
                               "Forward request /testorbel.Orbel/Info to " + hash_ + " 65534")
                  .has_value());
  // Its environment is that user's, without the daemon's own settings.
  std::optional<portal_v1::OrbelUser> nobody = portal_v1::LookUpUser(orbel_test::kNobody);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_THAT(info.env(), ::testing::Contains("HOME=" + nobody->home));
  EXPECT_THAT(info.env(), ::testing::Contains("USER=" + nobody->name));
  EXPECT_THAT(info.env(), ::testing::Contains(::testing::StartsWith("QUOR_ORBEL_PORT=")));
  for (const char* hidden : {"QUOR_ORBEL_BOOTSTRAP_ADDR=", "QUOR_ORBEL_CACHE_DIR="}) {
    EXPECT_THAT(info.env(), ::testing::Not(::testing::Contains(::testing::StartsWith(hidden))));
  }
  // A second user gets an instance of its own.
  testorbel::InfoReply as_root = Info(geteuid());
  EXPECT_EQ(as_root.uid(), geteuid());
  EXPECT_NE(as_root.pid(), info.pid());
}

TEST_F(RelayIntegrationTest, AnotherUsersDebugRequestLeavesAUsersDebugFileAlone) {
  const std::string debug = R"(X-Orbel-App-Permissions: [{"type":"debug","value":"on"}])";
  testorbel::InfoReply nobody = Info(orbel_test::kNobody, {debug});
  ASSERT_GT(nobody.pid(), 0);
  const std::string nobody_file = tmp_.path() + "/orbel.debug/65534/integration.log";
  // The pid in the expected text ties the file to one instance, so output from another launch
  // can't satisfy the check.
  const std::string output = "test orbel " + std::to_string(nobody.pid()) + " on standard output";
  EXPECT_THAT(orbel_test::ReadFile(nobody_file), HasSubstr(output));

  // The same app name with the debug permission from another user.
  testorbel::InfoReply root = Info(geteuid(), {debug});
  ASSERT_GT(root.pid(), 0);
  EXPECT_NE(root.pid(), nobody.pid());
  // Read again after the second launch: the first user's text must still be there, neither
  // truncated nor replaced by the other instance's output.
  EXPECT_THAT(orbel_test::ReadFile(nobody_file), HasSubstr(output));
  struct stat file {};
  ASSERT_EQ(stat(nobody_file.c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, orbel_test::kNobody);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_THAT(orbel_test::ReadFile(tmp_.path() + "/orbel.debug/" + std::to_string(geteuid()) +
                                   "/integration.log"),
              HasSubstr("test orbel " + std::to_string(root.pid()) + " on standard output"));
}

TEST_F(RelayIntegrationTest, EveryForwardedCallCarriesItsOrbelsTokenAndNoCallerCanForgeIt) {
  // Collects every value under the key instead of the first. ElementsAre with one token then fails
  // both when a forged value replaces the real one and when it is passed along beside it.
  auto tokens = [](const google::protobuf::RepeatedPtrField<testorbel::Header>& metadata) {
    std::vector<std::string> values;
    for (const auto& header : metadata) {
      if (header.key() == "x-orbel-token") values.push_back(header.value());
    }
    return values;
  };
  auto environment_token = [](const testorbel::InfoReply& info) {
    for (const std::string& entry : info.env()) {
      // 17 is the length of "QUOR_ORBEL_TOKEN=", so what remains is the value. A missing variable
      // gives an empty string, which the pattern check below rejects.
      if (entry.rfind("QUOR_ORBEL_TOKEN=", 0) == 0) return entry.substr(17);
    }
    return std::string();
  };
  testorbel::InfoReply info = Info(geteuid(), {"X-Orbel-Token: forged"});
  const std::string token = environment_token(info);
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(tokens(info.metadata()), ::testing::ElementsAre(token));

  // Another method, another call, the same instance: the same token.
  testorbel::ChatRequest request;
  // The same user, hash and app name lead to the instance already running. This forged token has
  // the length and alphabet of a real one, so it can't be turned away for its shape alone.
  GrpcWebAnswer said = Call(geteuid(), "/testorbel.Orbel/Say", request.SerializeAsString(),
                            {"X-Orbel-App-Hash: " + hash_, "X-Orbel-App-Name: integration",
                             "X-Orbel-Token: " + std::string(32, 'a')});
  ASSERT_EQ(said.grpc_status, 0) << said.grpc_message;
  testorbel::ChatReply reply;
  ASSERT_EQ(said.messages.size(), 1u);
  ASSERT_TRUE(reply.ParseFromString(said.messages[0]));
  EXPECT_THAT(tokens(reply.metadata()), ::testing::ElementsAre(token));

  // Another instance has a token of its own; neither is ever logged.
  testorbel::InfoReply other = Info(orbel_test::kNobody);
  EXPECT_THAT(tokens(other.metadata()), ::testing::ElementsAre(environment_token(other)));
  EXPECT_NE(environment_token(other), token);
  EXPECT_EQ(daemon_.CountLines(orbel_test::Stream::kStdout, token), 0);
  EXPECT_EQ(daemon_.CountLines(orbel_test::Stream::kStderr, token), 0);
}

// A method path that is not printable UTF-8 reaches the log quoted, so that its bytes can
// neither garble the log nor pass for a line of the daemon's own.
TEST_F(RelayIntegrationTest, LogLinesQuoteAMethodThatIsNotPrintable) {
  Info(orbel_test::kNobody);
  GrpcWebAnswer answer = Call(orbel_test::kNobody,
                              "/testorbel.Orbel/Info\xc3\xa9\xff\xc2\x9b"
                              "2J",
                              "", AppHeaders());
  EXPECT_NE(answer.grpc_status, 0);
  // A C1 control (CSI) as UTF-8, which some terminals obey.
  const std::string quoted = "\"/testorbel.Orbel/Info\xc3\xa9\\xff\\u009b2J\"";
  EXPECT_TRUE(daemon_
                  .WaitForLine(orbel_test::Stream::kStdout,
                               "Forward request " + quoted + " to " + hash_ + " 65534")
                  .has_value());
  for (orbel_test::Stream stream : {orbel_test::Stream::kStdout, orbel_test::Stream::kStderr}) {
    for (const std::string& line : daemon_.Lines(stream)) {
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
      EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
    }
  }
}

TEST_F(RelayIntegrationTest, AMissingHashIsUnknownAndWritesNoLine) {
  // The app name is given and the hash left out, so the answer depends on the hash alone. Status 2
  // is gRPC's UNKNOWN.
  GrpcWebAnswer answer =
      Call(geteuid(), "/testorbel.Orbel/Info", "", {"X-Orbel-App-Name: integration"});
  EXPECT_EQ(answer.grpc_status, 2);
  EXPECT_EQ(answer.grpc_message, "please specify the x-orbel-app-hash");
  EXPECT_EQ(daemon_.CountLines(orbel_test::Stream::kStdout, "Forward request"), 0);
  EXPECT_EQ(daemon_.CountLines(orbel_test::Stream::kStdout, "Error on dispatch"), 0);
}

TEST_F(RelayIntegrationTest, CallsThatNeedNoLockAreAnsweredWhileALaunchIsPending) {
  using Clock = std::chrono::steady_clock;
  std::string silent = orbel_test::InstallTestOrbel(cache_.path(), "never-listen");
  // The flag is atomic because both threads use it while the launch is pending. slow and slow_took
  // are plain and may be read only after the join.
  std::atomic<bool> slow_done = false;
  GrpcWebAnswer slow;
  Clock::duration slow_took{};
  std::thread slow_call([&] {
    Clock::time_point start = Clock::now();
    // The debug permission makes the launch write a line, so the test knows it has begun.
    slow = Call(geteuid(), "/testorbel.Orbel/Info", "",
                {"X-Orbel-App-Hash: " + silent, "X-Orbel-App-Name: silent",
                 R"(X-Orbel-App-Permissions: [{"type":"debug","value":"on"}])"});
    slow_took = Clock::now() - start;
    slow_done = true;
  });
  // This must not be a fatal assertion: returning while slow_call is still joinable would end the
  // process through std::terminate.
  EXPECT_TRUE(
      daemon_.WaitForLine(orbel_test::Stream::kStdout, "Dump \"silent\" output to").has_value());
  Clock::time_point pending = Clock::now();

  std::string preflight = Exchange(
      geteuid(), "OPTIONS /testorbel.Orbel/Info HTTP/1.1\r\nHost: " + daemon_.address() +
                     "\r\nOrigin: http://127.0.0.1:3000\r\nAccess-Control-Request-Method: POST"
                     "\r\nAccess-Control-Request-Headers: x-grpc-web,x-orbel-app-hash"
                     "\r\nConnection: close\r\n\r\n");
  // Looked at right after the answer. Had the pre-flight queued behind the launch, the slow call
  // would probably have finished by now.
  EXPECT_FALSE(slow_done) << "the pre-flight waited for the launch";
  EXPECT_THAT(preflight, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(
      HeaderBlock(preflight.substr(0, preflight.find("\r\n\r\n"))),
      ::testing::Contains(::testing::Pair("access-control-allow-origin", "http://127.0.0.1:3000")));

  GrpcWebAnswer no_hash = Call(geteuid(), "/testorbel.Orbel/Info", "", {"X-Orbel-App-Name: x"});
  EXPECT_FALSE(slow_done) << "the failed metadata check waited for the launch";
  EXPECT_EQ(no_hash.grpc_status, 2);
  EXPECT_EQ(no_hash.grpc_message, "please specify the x-orbel-app-hash");
  // A sanity bound only; the order above is what shows that neither waited.
  EXPECT_LT(Clock::now() - pending, std::chrono::seconds(3));

  slow_call.join();
  EXPECT_EQ(slow.grpc_status, 2);
  EXPECT_EQ(slow.grpc_message, "context deadline exceeded");
  // The lower bound lies just under the five-second dial limit, so the call must have waited for
  // the deadline and not failed early. The upper bound leaves room for a busy machine.
  EXPECT_GE(slow_took, std::chrono::milliseconds(4500));
  EXPECT_LT(slow_took, std::chrono::seconds(15));
  EXPECT_TRUE(
      daemon_
          .WaitForLine(orbel_test::Stream::kStdout,
                       "OrbelProxy: Error on dispatch \"" + silent + "\" context deadline exceeded")
          .has_value());
}

TEST_F(RelayIntegrationTest, CallsAndLaunchesAreAnsweredWhileADownloadIsInProgress) {
  testorbel::InfoReply running = Info(geteuid());
  ASSERT_GT(running.pid(), 0);

  orbel_test::StaticHttpServer site;
  const std::string executable = "an executable that the page's server holds back";
  site.Serve("/held", {.body = executable, .hold = true});
  orbelproxy::AppLaunchInfo info;
  (*info.mutable_programs())[portal_v1::kPlatform].set_path("/held");
  (*info.mutable_programs())[portal_v1::kPlatform].set_hash(orbel_test::Md5(executable));
  std::atomic<bool> registered = false;
  GrpcWebAnswer registration;
  std::thread register_call([&] {
    registration = Call(geteuid(), "/orbelproxy.portal_v1/RegisterOrbel", info.SerializeAsString(),
                        {"Origin: " + site.origin()});
    registered = true;
  });
  // The download has begun: the daemon asked for the file and waits for its body.
  EXPECT_TRUE(site.WaitForRequests(1, std::chrono::seconds(20)));

  // Neither a call to the running orbel nor the launch of another one waits for it.
  EXPECT_EQ(Info(geteuid()).pid(), running.pid());
  testorbel::InfoReply launched =
      Info(geteuid(), {R"(X-Orbel-App-Permissions: [{"type":"camera","value":"x"}])"});
  EXPECT_GT(launched.pid(), 0);
  EXPECT_NE(launched.pid(), running.pid());
  EXPECT_FALSE(registered) << "the held download ended early";

  site.Release();
  register_call.join();
  EXPECT_EQ(registration.grpc_status, 0) << registration.grpc_message;
  EXPECT_EQ(orbel_test::ReadFile(cache_.path() + "/" + orbel_test::Md5(executable)), executable);
}

TEST_F(RelayIntegrationTest, AnOrbelThatEndsBeforeItServesFailsTheCallAtOnce) {
  using Clock = std::chrono::steady_clock;
  std::string crashing = orbel_test::InstallTestOrbel(cache_.path(), "exit");  // status 3
  Clock::time_point start = Clock::now();
  GrpcWebAnswer answer = Call(orbel_test::kNobody, "/testorbel.Orbel/Info", "",
                              {"X-Orbel-App-Hash: " + crashing, "X-Orbel-App-Name: crashing"});
  // Taken before the checks, so that waiting for log lines doesn't count towards the time.
  Clock::duration took = Clock::now() - start;
  EXPECT_EQ(answer.grpc_status, 2);
  EXPECT_EQ(answer.grpc_message,
            "orbel \"" + crashing + "\" exited with status 3 before it served");
  // Not the dial's five seconds; a bound loose enough for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(2));
  std::optional<std::string> line = daemon_.WaitForLine(
      orbel_test::Stream::kStderr, "orbel \"" + crashing + "\" (app \"crashing\", pid ");
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr("user 65534(65534)) exited with status 3"));
  // Standard output keeps only its own lines.
  EXPECT_TRUE(daemon_
                  .WaitForLine(orbel_test::Stream::kStdout,
                               "OrbelProxy: Error on dispatch \"" + crashing + "\" orbel \"" +
                                   crashing + "\" exited with status 3 before it served")
                  .has_value());
  EXPECT_EQ(daemon_.CountLines(orbel_test::Stream::kStdout, "(app "), 0);
}

class InstanceLimitTest : public RelayIntegrationTest {
 protected:
  InstanceLimitTest() : RelayIntegrationTest({{"QUOR_ORBEL_MAX_INSTANCES_PER_USER", "2"}}) {}

  // Instances of one executable are told apart by app name here, so a single installed hash can
  // fill the limit.
  static std::vector<std::string> App(const std::string& name, const std::string& hash) {
    return {"X-Orbel-App-Hash: " + hash, "X-Orbel-App-Name: " + name};
  }
};

TEST_F(InstanceLimitTest, ALaunchOverTheLimitStopsTheIdlestOrIsRefusedWhenAllAreBusy) {
  using orbel_test::kNobody;
  // Records no failure of its own, because a refusal is the expected result for one of the calls.
  // The reply is left empty unless the call succeeded with one message.
  auto info = [&](uid_t owner, const std::string& name) {
    GrpcWebAnswer answer = Call(owner, "/testorbel.Orbel/Info",
                                testorbel::InfoRequest().SerializeAsString(), App(name, hash_));
    testorbel::InfoReply reply;
    if (answer.grpc_status == 0 && answer.messages.size() == 1) {
      reply.ParseFromString(answer.messages[0]);
    }
    return std::make_pair(answer, reply);
  };
  // The order matters: a is called before b, which makes a the least recently used when the third
  // launch needs room.
  auto [a_answer, a] = info(kNobody, "a");
  ASSERT_EQ(a_answer.grpc_status, 0) << a_answer.grpc_message;
  auto [b_answer, b] = info(kNobody, "b");
  ASSERT_EQ(b_answer.grpc_status, 0) << b_answer.grpc_message;
  // Opened while a is surely meant to be running, because the next launch stops it and its pid
  // would then no longer be usable.
  int a_process = static_cast<int>(syscall(SYS_pidfd_open, a.pid(), 0));
  ASSERT_GE(a_process, 0);

  // A third instance for the same user: the least recently used one (a) is stopped.
  auto [c_answer, c] = info(kNobody, "c");
  ASSERT_EQ(c_answer.grpc_status, 0) << c_answer.grpc_message;
  pollfd ended{a_process, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 10000), 1) << "the idlest instance was not stopped";
  close(a_process);
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(kill(b.pid(), 0), 0);
  std::optional<std::string> stopping =
      daemon_.WaitForLine(orbel_test::Stream::kStderr, "OrbelProxy: stopping orbel");
  ASSERT_TRUE(stopping.has_value());
  EXPECT_THAT(*stopping, HasSubstr("pid " + std::to_string(a.pid()) + ","));
  EXPECT_THAT(*stopping, HasSubstr("QUOR_ORBEL_MAX_INSTANCES_PER_USER=2"));

  // Both remaining instances busy: a fourth is refused and nothing is stopped or started.
  orbel_test::UniqueFd b_busy = StartHangingCall(kNobody, App("b", hash_));
  orbel_test::UniqueFd c_busy = StartHangingCall(kNobody, App("c", hash_));
  ASSERT_TRUE(b_busy);
  ASSERT_TRUE(c_busy);
  auto [refused, none] = info(kNobody, "d");
  // Status 8 is gRPC's RESOURCE_EXHAUSTED.
  EXPECT_EQ(refused.grpc_status, 8);
  EXPECT_THAT(refused.grpc_message, HasSubstr("QUOR_ORBEL_MAX_INSTANCES_PER_USER"));
  EXPECT_EQ(kill(b.pid(), 0), 0);
  EXPECT_EQ(kill(c.pid(), 0), 0);
  // The one line is from stopping a, so the refused launch stopped nothing.
  EXPECT_EQ(daemon_.CountLines(orbel_test::Stream::kStderr, "OrbelProxy: stopping"), 1);

  // Another user's instances count apart.
  auto [other, other_reply] = info(geteuid(), "d");
  EXPECT_EQ(other.grpc_status, 0) << other.grpc_message;
}

// An orbel that misbehaves on purpose (tests/support/orbel/hostile_orbel.cc), through the
// real daemon while another user's calls to a well-behaved orbel go on: each faulty answer
// ends its call with a well-formed answer and the status a gRPC client would give, in
// bounded time; the daemon holds no more than a bounded amount for it, keeps serving, and
// the other user's calls are unharmed.
class HostileOrbelTest : public RelayIntegrationTest {
 protected:
  // The daemon is the bootstrap's child.
  pid_t DaemonPid() {
    std::ifstream children("/proc/" + std::to_string(daemon_.pid()) + "/task/" +
                           std::to_string(daemon_.pid()) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
  }

  static long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  // Every call states a deadline, so that a fault the daemon did not notice still ends.
  std::string HostileRequest(const std::string& method, const std::string& timeout = "15S") {
    return Request("/hostile.Orbel/" + method, "",
                   {"X-Orbel-App-Hash: " + hostile_hash_, "X-Orbel-App-Name: hostile",
                    "Grpc-Timeout: " + timeout});
  }

  GrpcWebAnswer CallHostile(const std::string& method, std::string* raw = nullptr) {
    std::string answer = Exchange(geteuid(), HostileRequest(method));
    if (raw != nullptr) *raw = answer;
    return ParseAnswer(answer);
  }

  // The rest of an answer on a socket that Send gave, up to the daemon's close.
  static std::string ReadToEnd(const orbel_test::UniqueFd& socket) {
    std::string raw;
    char buffer[16384];
    for (ssize_t n; (n = recv(socket.get(), buffer, sizeof buffer, 0)) > 0;) {
      raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
  }

  std::string hostile_hash_ = orbel_test::InstallHostileOrbel(cache_.path());
};

TEST_F(HostileOrbelTest, FaultyAnswersEndTheirCallsAndSpareOtherUsers) {
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  // The other user's orbel is running before the faults begin.
  Info(orbel_test::kNobody);
  std::atomic<bool> faults_done = false;
  std::atomic<int> other_calls = 0, other_failures = 0;
  std::thread other_user([&] {
    for (int i = 0; i < 2000 && !faults_done; ++i) {
      GrpcWebAnswer answer = Call(orbel_test::kNobody, "/testorbel.Orbel/Info",
                                  testorbel::InfoRequest().SerializeAsString(), AppHeaders());
      ++other_calls;
      if (answer.grpc_status != 0 || answer.messages.size() != 1) ++other_failures;
    }
  });
  // The first call launches the hostile orbel; later ones measure the daemon as it serves.
  GrpcWebAnswer unimplemented = CallHostile("Nothing");
  EXPECT_EQ(unimplemented.grpc_status, 12)
      << unimplemented.grpc_message << "\ndaemon's standard error:\n"
      << absl::StrJoin(daemon_.Lines(orbel_test::Stream::kStderr), "\n");
  // The log names the method and the orbel, and the usual cause.
  EXPECT_TRUE(daemon_.WaitForLine(orbel_test::Stream::kStderr,
                                  "OrbelProxy: the orbel does not serve /hostile.Orbel/Nothing "
                                  "(app \"hostile\", orbel " +
                                      hostile_hash_ + "): it answered UNIMPLEMENTED"));
  long before = ResidentKiB(daemon);

  struct Case {
    const char* method;
    int status;
    std::string message;
    std::string timeout = "15S";
  };
  const std::string kFlooded =
      "the orbel broke the HTTP/2 protocol: Flooding was detected in this HTTP/2 session, and it "
      "must be closed";
  const Case cases[] = {
      // A message stated as 4 GiB - 1 is refused at its prefix; the orbel would send 512 MiB.
      {"Unfinished", 8, "grpc: received message larger than max (4294967295 vs. 4194304)"},
      {"FiveMebibytes", 8, "grpc: received message larger than max (5242880 vs. 4194304)"},
      // What the orbel had sent of a message is not passed on as one.
      {"ResetMidAnswer", 13, "the orbel reset the call: INTERNAL_ERROR"},
      // nghttp2 closes a stream that a GOAWAY disowns as refused, half answered or not.
      {"GoAwayMidAnswer", 14, "the orbel reset the call: REFUSED_STREAM"},
      // Decoded headers are counted as they come: the call ends past 1 MiB of them, however
      // few bytes on the wire carried them.
      {"HpackBomb", 8, "the orbel's headers exceed 1048576 bytes"},
      // nghttp2's own limits end the connection, and every call on it.
      {"EndlessContinuation", 14,
       "the orbel broke the HTTP/2 protocol: Too many CONTINUATION frames following a HEADER "
       "frame"},
      {"PingFlood", 14, kFlooded},
      {"SettingsFlood", 14, kFlooded},
      // Headers, then nothing: the caller's deadline ends the call.
      {"Silent", 4, "Deadline Exceeded", "300m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto started = std::chrono::steady_clock::now();
    GrpcWebAnswer answer = ParseAnswer(Exchange(geteuid(), HostileRequest(c.method, c.timeout)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(answer.grpc_status, c.status);
    EXPECT_EQ(answer.grpc_message, c.message);
    EXPECT_TRUE(answer.messages.empty());
  }

  // A successful call's trailer is the plain OK, with the orbel's trailer metadata.
  std::string raw;
  GrpcWebAnswer ok = CallHostile("OkWithMessage", &raw);
  EXPECT_EQ(ok.grpc_status, 0);
  EXPECT_EQ(ok.grpc_message, "");
  EXPECT_THAT(ok.messages, ::testing::ElementsAre("hi"));
  EXPECT_THAT(raw, HasSubstr("x-orbel-trailer: t\r\n"));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("grpc-message: ")));

  // DATA past the stream window, while the caller reads nothing, so that the daemon holds
  // the window back: the daemon resets the stream itself. The orbel exits once it has seen
  // the reset, which is why this case comes last, and only then does the caller read.
  orbel_test::UniqueFd overflowing = Send(geteuid(), HostileRequest("DataPastTheWindow"));
  EXPECT_TRUE(overflowing);
  // No fatal assertion while the other user's thread runs.
  std::optional<std::string> exited =
      daemon_.WaitForLine(orbel_test::Stream::kStderr, "exited with status 3");
  EXPECT_TRUE(exited.has_value()) << "the daemon did not reset the overflowing call";
  if (exited) {
    EXPECT_THAT(*exited, HasSubstr("(app \"hostile\""));
  }
  GrpcWebAnswer overflowed = ParseAnswer(ReadToEnd(overflowing));
  EXPECT_EQ(overflowed.grpc_status, 13);
  EXPECT_EQ(overflowed.grpc_message,
            "the orbel broke HTTP/2 on the call, and the daemon reset it: FLOW_CONTROL_ERROR");
  // The messages that came within the window, and not all the orbel would have sent.
  EXPECT_GT(overflowed.messages.size(), 0u);
  EXPECT_LT(overflowed.messages.size(), 2048u);

  // What the faults cost the daemon is given back, or bounded (it grew by about 3 MiB
  // here, 10 MiB in the sanitizer build, whose freed memory waits in quarantine).
  long after = ResidentKiB(daemon);
  EXPECT_LT(after - before, 64 * 1024) << "the daemon grew from " << before << " KiB";

  faults_done = true;
  other_user.join();
  EXPECT_GT(other_calls, 0);
  EXPECT_EQ(other_failures, 0);
  // Still serving.
  EXPECT_EQ(Info(orbel_test::kNobody).uid(), orbel_test::kNobody);
}

// orbelctl against the real daemon: two users without password entries and root, each
// with orbels of their own, see and stop what the kernel says is theirs.
class ControlTest : public RelayIntegrationTest {
 protected:
  static constexpr uid_t kAlice = 60001;
  static constexpr uid_t kBob = 60002;

  ControlTest() : ControlTest(std::make_unique<orbel_test::TempDir>("control-test", 0755)) {}
  explicit ControlTest(std::unique_ptr<orbel_test::TempDir> dir)
      : RelayIntegrationTest(Settings(*dir)), dir_(std::move(dir)) {}

  static std::map<std::string, std::optional<std::string>> Settings(
      const orbel_test::TempDir& dir) {
    return {{"QUOR_ORBEL_CONTROL_SOCKET", dir / "control.sock"},
            {"QUOR_ORBEL_DENY_FILE", dir / "state/denied"}};
  }

  // orbelctl run as `user` (under setpriv, for anyone but root): its exit status, and its
  // standard output and error together.
  orbel_test::ShellOutput Orbelctl(uid_t user, const std::string& args) {
    std::string as_user =
        user == 0 ? ""
                  : absl::StrFormat("setpriv --reuid=%d --regid=%d --clear-groups ", user, user);
    return orbel_test::RunShell("QUOR_ORBEL_CONTROL_SOCKET=" + (*dir_ / "control.sock") + " " +
                                as_user + ORBELCTL_PATH + " " + args + " 2>&1");
  }

  // The rows of `orbelctl list` as `user` sees them, each cut into its columns, keyed by app.
  std::map<std::string, std::vector<std::string>> List(uid_t user) {
    orbel_test::ShellOutput output = Orbelctl(user, "list");
    EXPECT_EQ(output.status, 0) << output.out;
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(output.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "ID +USER +APP +DIGEST +ORIGIN +PID +STARTED +CALLS +LAST-CALL"));
    while (std::getline(lines, line)) {
      std::vector<std::string> columns = absl::StrSplit(line, ' ', absl::SkipEmpty());
      EXPECT_EQ(columns.size(), 9u) << line;
      if (columns.size() == 9) rows[columns[2]] = columns;
    }
    return rows;
  }

  // Starts the instance of app `name` for `user` with one call; gives its pid.
  int Start(uid_t user, const std::string& name, const std::string& origin = "") {
    std::vector<std::string> headers = {"X-Orbel-App-Hash: " + hash_, "X-Orbel-App-Name: " + name};
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    GrpcWebAnswer answer =
        Call(user, "/testorbel.Orbel/Info", testorbel::InfoRequest().SerializeAsString(), headers);
    testorbel::InfoReply reply;
    EXPECT_EQ(answer.grpc_status, 0) << answer.grpc_message;
    if (answer.messages.size() == 1) reply.ParseFromString(answer.messages[0]);
    EXPECT_EQ(reply.uid(), user);
    return reply.pid();
  }

  // True once the process `pid` has ended, within 10 s.
  static bool Ends(int pid) {
    int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return errno == ESRCH;
    pollfd ended{process, POLLIN, 0};
    bool gone = poll(&ended, 1, 10000) == 1;
    close(process);
    return gone;
  }

  std::unique_ptr<orbel_test::TempDir> dir_;
};

TEST_F(ControlTest, EachUserSeesAndStopsTheirOwnAndRootEveryone) {
  // A page of this machine, its server root's, that registered the orbel: its calls run it.
  orbel_test::StaticHttpServer site;
  ASSERT_EQ(RegisterFrom(site, 0), 0);
  const std::string page = site.origin();
  int alpha = Start(kAlice, "alpha", page);
  int second = Start(kAlice, "second");
  int beta = Start(kBob, "beta", page);
  int gamma = Start(0, "gamma");

  auto alice = List(kAlice);
  ASSERT_EQ(alice.size(), 2u);
  ASSERT_TRUE(alice.contains("alpha") && alice.contains("second"));
  const std::vector<std::string>& row = alice["alpha"];
  EXPECT_EQ(row[1], "60001");  // no password entry: the number alone
  EXPECT_EQ(row[3], hash_);
  EXPECT_EQ(row[4], page);
  EXPECT_EQ(row[5], std::to_string(alpha));
  EXPECT_THAT(row[6], ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
  EXPECT_EQ(row[7], "1");
  EXPECT_THAT(row[8], ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
  EXPECT_EQ(alice["second"][4], "-");  // a call without Origin
  auto bob = List(kBob);
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob["beta"][5], std::to_string(beta));
  auto everyone = List(0);
  EXPECT_EQ(everyone.size(), 4u);
  EXPECT_EQ(everyone["gamma"][5], std::to_string(gamma));

  // Another user's instance is as good as absent; a user's own stops.
  orbel_test::ShellOutput refused = Orbelctl(kBob, "stop " + row[0]);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "orbelctl: no running instance " + row[0] + " of user 60002\n");
  EXPECT_EQ(kill(alpha, 0), 0);
  orbel_test::ShellOutput stopped = Orbelctl(kAlice, "stop " + row[0]);
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_TRUE(Ends(alpha));
  std::optional<std::string> line = daemon_.WaitForLine(
      orbel_test::Stream::kStdout, "OrbelProxy: stopping orbel \"" + hash_ + "\" (app \"alpha\"");
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr("at the request of user 60001 (orbelctl stop)"));
  EXPECT_EQ(List(kAlice).size(), 1u);

  // Root stops anyone's; only root denies.
  EXPECT_EQ(Orbelctl(0, "stop " + bob["beta"][0]).status, 0);
  EXPECT_TRUE(Ends(beta));
  orbel_test::ShellOutput deny = Orbelctl(kAlice, "deny " + hash_);
  EXPECT_EQ(deny.status, 1);
  EXPECT_EQ(deny.out, "orbelctl: only root may deny an orbel\n");
  EXPECT_EQ(kill(second, 0), 0);
  EXPECT_EQ(List(0).size(), 2u);
}

TEST_F(ControlTest, ADeniedDigestStopsAndIsNeverDownloadedOrStartedAgain) {
  int alice = Start(kAlice, "alpha");
  int bob = Start(kBob, "beta");
  orbel_test::ShellOutput denied = Orbelctl(0, "deny " + hash_);
  EXPECT_EQ(denied.status, 0) << denied.out;
  EXPECT_EQ(denied.out, "denied " + hash_ + "; stopped 2 running instances\n");
  EXPECT_TRUE(Ends(alice));
  EXPECT_TRUE(Ends(bob));
  EXPECT_TRUE(
      daemon_
          .WaitForLine(orbel_test::Stream::kStdout,
                       "OrbelProxy: orbel \"" + hash_ + "\" denied by user 0 (orbelctl deny)")
          .has_value());
  EXPECT_EQ(daemon_.CountLines(orbel_test::Stream::kStdout, "(orbelctl deny)"), 3);

  const std::string refusal =
      "orbel \"" + hash_ + "\" is denied on this machine by its administrator";
  GrpcWebAnswer call = Call(kAlice, "/testorbel.Orbel/Info", "", AppHeaders());
  EXPECT_EQ(call.grpc_status, 7);
  EXPECT_EQ(call.grpc_message, refusal);
  // Nor registered, cached or not: the page's server is not even asked.
  orbel_test::StaticHttpServer site;
  site.Serve("/orbel", {.body = "another build"});
  for (const std::string& hash : {hash_, orbel_test::Md5("another build")}) {
    orbelproxy::AppLaunchInfo info;
    (*info.mutable_programs())[portal_v1::kPlatform].set_path("/orbel");
    (*info.mutable_programs())[portal_v1::kPlatform].set_hash(hash);
    if (hash != hash_) {
      EXPECT_EQ(Orbelctl(0, "deny " + hash).status, 0);
    }
    GrpcWebAnswer registration = Call(kAlice, "/orbelproxy.portal_v1/RegisterOrbel",
                                      info.SerializeAsString(), {"Origin: " + site.origin()});
    EXPECT_EQ(registration.grpc_status, 7);
    EXPECT_THAT(registration.grpc_message, HasSubstr("is denied on this machine"));
  }
  EXPECT_TRUE(site.requests().empty());

  // The list is a file anyone may read, and outlives the daemon.
  struct stat file {};
  ASSERT_EQ(stat((*dir_ / "state/denied").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  EXPECT_THAT(orbel_test::ReadFile(*dir_ / "state/denied"), HasSubstr(hash_ + "\n"));
  EXPECT_THAT(Orbelctl(kBob, "denied").out, HasSubstr(hash_ + "\n"));
  {
    orbel_test::DaemonProcess restarted(
        orbel_test::DaemonOptions{.env = {{"QUOR_ORBEL_CACHE_DIR", cache_.path()},
                                          {"QUOR_ORBEL_DENY_FILE", *dir_ / "state/denied"}}});
    ASSERT_FALSE(restarted.WaitForAddress().empty());
    GrpcWebAnswer again = ParseAnswer(
        Exchange(kAlice, Request("/testorbel.Orbel/Info", "", AppHeaders()), restarted.port()));
    EXPECT_EQ(again.grpc_message, refusal);
  }

  orbel_test::ShellOutput allowed = Orbelctl(0, "allow " + hash_);
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_GT(Start(kAlice, "alpha"), 0);
  EXPECT_EQ(Orbelctl(0, "allow " + hash_).status, 1);  // no longer denied
}

}  // namespace

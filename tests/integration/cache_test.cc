// Registration and the executable cache through the real daemon, with a static web server
// on 127.0.0.1 as the page's origin and a temporary cache directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "grpcwire/orbel_keys.h"
#include "portal_v1/platform.h"
#include "proxy.pb.h"
#include "quorutils/file.h"
#include "test_files.h"
#include "test_orbel.pb.h"
#include "tests/support/emulation.h"
#include "tests/support/http/grpc_web_client.h"
#include "tests/support/http/static_http_server.h"

namespace orbel_test {
namespace {

constexpr char kRegisterOrbel[] = "/orbelproxy.portal_v1/RegisterOrbel";
constexpr int kOk = 0;
constexpr int kUnknown = 2;
constexpr int kPermissionDenied = 7;
constexpr char kRecordsDir[] = ".records";

// Bytes that differ from test to test, as executables do.
std::string SomeExecutable(size_t size, unsigned seed) {
  // The literal is in two parts because E is a hex digit: written as one, the escape would swallow
  // it. These four bytes come first whatever the size asked for, so a size below 4 still gives 4
  // bytes.
  std::string bytes =
      "\x7f"
      "ELF";
  // Unsigned arithmetic wraps by definition, so the same size and seed give the same bytes, and
  // therefore the same digest, on every run.
  unsigned state = seed * 2654435761u + 1;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state. The low bits of a generator that wraps at a power of two
    // repeat quickly; the lowest eight would start over after 256 steps.
    bytes.push_back(static_cast<char>(state >> 16));
  }
  return bytes;
}

// The whole log line for one hash. Tests that count downloads search for its fixed beginning
// instead, so that a download under some other hash would be counted too.
std::string DownloadLine(const std::string& hash) {
  return "OrbelProxy: found and download Orbel: " + hash + " at portal_v1";
}

// The digest of the received bytes comes first and the registered one second. Both are plain
// strings, so swapped arguments would compile and fail only at run time.
std::string Mismatch(const std::string& computed, const std::string& required) {
  return "Download executable file hash \"" + computed + "\" doesn't match the required hash \"" +
         required + "\"";
}

orbelproxy::AppLaunchInfo LaunchInfo(const std::string& path, const std::string& hash,
                                     const std::string& platform = portal_v1::kPlatform) {
  orbelproxy::AppLaunchInfo info;
  info.set_name("greeter");
  orbelproxy::Program& program = (*info.mutable_programs())[platform];
  program.set_path(path);
  program.set_hash(hash);
  return info;
}

class Cache : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no daemon is started with a
    // cache path at the file system's root.
    ASSERT_FALSE(temp_dir_.path().empty()) << "no temporary directory";
    // Not there yet: the first download makes it.
    cache_dir_ = temp_dir_.path() + "/orbel/Orbels";
  }
  void TearDown() override {
    // Whatever happened, only verified executables named by their digest are left.
    for (const std::string& name : Entries()) {
      // A name passes with exactly 32 hex digits; an empty directory passes too. A ".download-"
      // file left behind by a failed download is caught here, even in tests that never list the
      // directory. The cast is needed because isxdigit is undefined for negative char values.
      EXPECT_TRUE(name.size() == 32 &&
                  std::all_of(name.begin(), name.end(),
                              [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
          << "left in the cache: " << name;
    }
    // Destroys the daemon object while the server and the temporary directory still exist. Left to
    // the members' own destruction, which runs in reverse order of declaration, the server would
    // go first.
    daemon_.reset();
  }

  void StartDaemon(std::map<std::string, std::optional<std::string>> env = {}) {
    // Written after the caller's settings are taken over, so a test cannot point the daemon at a
    // cache outside its temporary directory.
    env["QUOR_ORBEL_CACHE_DIR"] = cache_dir_;
    daemon_ = std::make_unique<DaemonProcess>(DaemonOptions{.env = std::move(env)});
    // Waiting for the address is what makes the port usable: Register asks the daemon object for
    // it right afterwards.
    ASSERT_NE(daemon_->WaitForAddress(), "") << "the daemon never announced itself";
  }

  GrpcWebAnswer Register(const orbelproxy::AppLaunchInfo& info,
                         const std::optional<std::string>& origin) {
    Fields headers;
    // No value means that no Origin header is sent at all, which is a different case from an empty
    // header.
    if (origin) headers.emplace_back("Origin", *origin);
    return GrpcWebCall(daemon_->port(), kRegisterOrbel, {info.SerializeAsString()}, headers);
  }

  // The pid of the test orbel that answers a call of app `hash` from a page of `origin` (or
  // from a local program), or the call's failure.
  struct Ran {
    int status = -1;
    std::string message;
    int pid = 0;
  };
  Ran RunInfo(const std::string& hash, const std::optional<std::string>& origin) {
    Fields headers = {{"X-Orbel-App-Hash", hash}, {"X-Orbel-App-Name", "bound"}};
    if (origin) headers.emplace_back("Origin", *origin);
    GrpcWebAnswer answer = GrpcWebCall(daemon_->port(), "/testorbel.Orbel/Info",
                                       {testorbel::InfoRequest().SerializeAsString()}, headers);
    Ran ran{.status = answer.grpc_status.value_or(-1), .message = answer.grpc_message};
    testorbel::InfoReply reply;
    if (answer.messages.size() == 1 && reply.ParseFromString(answer.messages[0])) {
      ran.pid = static_cast<int>(reply.pid());
    }
    return ran;
  }
  static std::string NotRegistered(const std::string& hash, const std::string& origin) {
    return "orbel \"" + hash + "\" is not registered for origin \"" + origin +
           "\": the page registers it first (RegisterOrbel), and its own server serves the "
           "executable";
  }

  // The cache's entries but the daemon's record of them, which lies beside them.
  std::vector<std::string> Entries() const {
    std::vector<std::string> entries = DirectoryEntries(cache_dir_);
    std::erase(entries, kRecordsDir);
    return entries;
  }
  std::string CachePath(const std::string& hash) const { return cache_dir_ + "/" + hash; }

  // Members are built in this order and destroyed in the opposite one, so the directory outlives
  // the daemon and the server.
  TempDir temp_dir_{"cache_test"};
  std::string cache_dir_;
  std::unique_ptr<DaemonProcess> daemon_;
  StaticHttpServer server_;
};

TEST_F(Cache, FirstRegistrationDownloadsVerifiesAndStores) {
  std::string executable = SomeExecutable(300 * 1024, 1);
  std::string hash = Md5(executable);
  server_.Serve("/orbels/greeter", {.body = executable});
  StartDaemon();

  GrpcWebAnswer answer = Register(LaunchInfo("orbels/greeter", hash), server_.origin());
  EXPECT_EQ(answer.grpc_status, kOk) << answer.grpc_message;
  EXPECT_EQ(answer.messages, std::vector<std::string>{""});  // running: false
  EXPECT_EQ(answer.http.Header(grpcwire::kPlatformHeader), portal_v1::kPlatform);
  EXPECT_EQ(ReadFile(CachePath(hash)), executable);
  struct stat info {};
  ASSERT_EQ(stat(CachePath(hash).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_TRUE(daemon_->WaitForLine(Stream::kStdout, DownloadLine(hash)).has_value());
  EXPECT_EQ(Entries(), std::vector<std::string>{hash});
}

TEST_F(Cache, ACachedExecutableNeedsNeitherOriginNorServer) {
  std::string executable = SomeExecutable(1000, 2);
  std::string hash = Md5(executable);
  server_.Serve("/x", {.body = executable});
  StartDaemon();
  ASSERT_EQ(Register(LaunchInfo("/x", hash), server_.origin()).grpc_status, kOk);
  ASSERT_TRUE(daemon_->WaitForLine(Stream::kStdout, DownloadLine(hash)).has_value());
  // From here on a second fetch could not succeed, so an OK answer below has to come from the
  // cache.
  server_.Stop();
  // Takes the execute bits away. The next registration must put 0755 back even though it downloads
  // nothing.
  ASSERT_EQ(chmod(CachePath(hash).c_str(), 0600), 0);

  GrpcWebAnswer again = Register(LaunchInfo("/x", hash), std::nullopt);
  EXPECT_EQ(again.grpc_status, kOk) << again.grpc_message;
  EXPECT_EQ(again.messages, std::vector<std::string>{""});
  struct stat info {};
  ASSERT_EQ(stat(CachePath(hash).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // Still the one request of the first registration.
  EXPECT_EQ(server_.requests().size(), 1u);
  // The answer can overtake the daemon's log line on its way through the pipe.
  ASSERT_TRUE(daemon_->WaitForLine(Stream::kStdout, "OrbelProxy: found and download",
                                   std::chrono::seconds(10)));
  EXPECT_EQ(daemon_->CountLines(Stream::kStdout, "OrbelProxy: found and download"), 1);
}

TEST_F(Cache, OneSlashBetweenOriginAndPath) {
  std::string executable = SomeExecutable(1000, 3);
  server_.Serve("/bin/one", {.body = executable});
  // A browser never sends an origin with a path; the allow-list takes it only when told.
  StartDaemon({{"QUOR_ORBEL_ALLOWED_ORIGINS", "*"}});
  // Origin and path both bring a slash here. The server must see "/bin/one" and not "//bin/one";
  // together with the registration of "orbels/greeter", which brings none, this covers both ends
  // of the joining rule.
  GrpcWebAnswer answer = Register(LaunchInfo("/bin/one", Md5(executable)), server_.origin() + "/");
  EXPECT_EQ(answer.grpc_status, kOk) << answer.grpc_message;
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/bin/one"});
}

TEST_F(Cache, NotFoundLeavesNoFileAtAll) {
  StartDaemon();
  std::string hash = Md5("never served");
  GrpcWebAnswer answer = Register(LaunchInfo("missing/greeter", hash), server_.origin());
  EXPECT_EQ(answer.grpc_status, kUnknown);
  EXPECT_EQ(answer.grpc_message,
            "OpenURL \"" + server_.origin() + "/missing/greeter\" failed \"404 Not Found\"");
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(daemon_->WaitForLine(
      Stream::kStderr, "OrbelProxy: registration from origin \"" + server_.origin() +
                           "\" of \"missing/greeter\" refused: " + answer.grpc_message));
  EXPECT_EQ(daemon_->CountLines(Stream::kStdout, "OrbelProxy: found and download"), 0);
}

TEST_F(Cache, AWrongDigestLeavesNoFileAndTheNextRegistrationDownloadsAgain) {
  std::string executable = SomeExecutable(5000, 4);
  std::string impostor = SomeExecutable(5000, 5);
  std::string hash = Md5(executable);
  server_.Serve("/greeter", {.body = impostor});
  StartDaemon();
  GrpcWebAnswer answer = Register(LaunchInfo("/greeter", hash), server_.origin());
  EXPECT_EQ(answer.grpc_status, kUnknown);
  EXPECT_EQ(answer.grpc_message, Mismatch(Md5(impostor), hash));
  EXPECT_TRUE(Entries().empty());
  // The page's author finds why in the daemon's log.
  EXPECT_TRUE(daemon_->WaitForLine(
      Stream::kStderr, "OrbelProxy: registration from origin \"" + server_.origin() +
                           "\" of \"/greeter\" refused: " + Mismatch(Md5(impostor), hash)));

  server_.Serve("/greeter", {.body = executable});
  EXPECT_EQ(Register(LaunchInfo("/greeter", hash), server_.origin()).grpc_status, kOk);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(ReadFile(CachePath(hash)), executable);
}

TEST_F(Cache, ABodyCutShortIsAMismatch) {
  std::string executable = SomeExecutable(64 * 1024, 6);
  std::string hash = Md5(executable);
  server_.Serve("/greeter", {.body = executable, .mode = StaticResponse::Mode::kCutShort});
  StartDaemon();
  GrpcWebAnswer answer = Register(LaunchInfo("/greeter", hash), server_.origin());
  EXPECT_EQ(answer.grpc_status, kUnknown);
  // The server sends the first half, 32768 of 65536 bytes, and the daemon reports the digest of
  // just those bytes. A broken transfer is thus told as a mismatch, not as a network error.
  EXPECT_EQ(answer.grpc_message, Mismatch(Md5(executable.substr(0, executable.size() / 2)), hash));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(Cache, AnUpperCaseHashNeverMatches) {
  std::string executable = SomeExecutable(1000, 7);
  std::string upper = Md5(executable);
  // Upper-case digits are still hex, so the hash passes the format check and the file is fetched.
  // The comparison afterwards is case-sensitive and refuses it.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  server_.Serve("/greeter", {.body = executable});
  StartDaemon();
  GrpcWebAnswer answer = Register(LaunchInfo("/greeter", upper), server_.origin());
  EXPECT_EQ(answer.grpc_status, kUnknown);
  EXPECT_EQ(answer.grpc_message, Mismatch(Md5(executable), upper));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(Cache, RefusalsFetchNothing) {
  const std::string other_scheme = "ftp://127.0.0.1";
  StartDaemon({{"QUOR_ORBEL_ALLOWED_ORIGINS", server_.origin() + "," + other_scheme}});
  const std::string hash = Md5("anything");
  struct Case {
    std::string name;
    orbelproxy::AppLaunchInfo info;
    std::optional<std::string> origin;
    int code;
    std::string message;  // the whole message, or a part of it after "~"
  };
  const std::string not_found =
      std::string("Can't find the orbel at platform \"") + portal_v1::kPlatform + "\"";
  // The Linux platform this daemon was not built for: its executable is never taken.
  const std::string other_linux =
      std::string_view(portal_v1::kPlatform) == "linux/amd64" ? "linux/arm64" : "linux/amd64";
  const Case cases[] = {
      {"no entry for the daemon's platform", LaunchInfo("/x", hash, "darwin/arm64"),
       server_.origin(), kUnknown, not_found},
      {"only the other Linux platform", LaunchInfo("/x", hash, other_linux), server_.origin(),
       kUnknown, not_found},
      {"no programs at all", orbelproxy::AppLaunchInfo(), server_.origin(), kUnknown, not_found},
      {"short hash", LaunchInfo("/x", hash.substr(1)), server_.origin(), kUnknown,
       "Invalid Hash Value"},
      {"hash with a non-hex digit", LaunchInfo("/x", "g" + hash.substr(1)), server_.origin(),
       kUnknown, "Invalid Hash Value"},
      {"no origin", LaunchInfo("/x", hash), std::nullopt, kUnknown, "~origin"},
      {"origin not http", LaunchInfo("/x", hash), other_scheme, kUnknown, "~" + other_scheme},
      {"origin not allowed", LaunchInfo("/x", hash), "https://evil.example", kPermissionDenied,
       "~https://evil.example"},
  };
  for (const Case& c : cases) {
    GrpcWebAnswer answer = Register(c.info, c.origin);
    EXPECT_EQ(answer.grpc_status, c.code) << c.name;
    // A trailers-only answer: the page reads the daemon's platform among its headers. (The
    // front door answers a refused origin itself, before any registration.)
    if (c.code != kPermissionDenied) {
      EXPECT_EQ(answer.http.Header(grpcwire::kPlatformHeader), portal_v1::kPlatform) << c.name;
    }
    if (c.message.rfind("~", 0) == 0) {
      EXPECT_NE(answer.grpc_message.find(c.message.substr(1)), std::string::npos)
          << c.name << ": " << answer.grpc_message;
    } else {
      EXPECT_EQ(answer.grpc_message, c.message) << c.name;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(Entries().empty());
}

// What the page learns of a redirect out of its origin is that origin's name, nothing of
// what answers there (not its digest, status line or whether it listens), and nothing is
// fetched from it.
TEST_F(Cache, ARedirectOutOfThePagesOriginEndsTheRegistrationAndFetchesNothingThere) {
  StaticHttpServer elsewhere("127.0.0.2");
  std::string foreign = SomeExecutable(3000, 12);
  elsewhere.Serve("/body", {.body = foreign});
  elsewhere.Serve("/locked", {.status = 401, .reason = "Unauthorized"});
  std::string executable = SomeExecutable(3000, 13);
  server_.Serve("/home", {.body = executable});
  server_.Serve("/moved", {.status = 302, .headers = {{"Location", "/home"}}});
  for (const char* path : {"/body", "/locked"}) {
    server_.Serve(path, {.status = 302, .headers = {{"Location", elsewhere.Url(path)}}});
  }
  server_.Serve("/closed", {.status = 302, .headers = {{"Location", "http://127.0.0.2:1/x"}}});
  StartDaemon();

  for (const auto& [path, target] :
       std::vector<std::pair<std::string, std::string>>{{"/body", elsewhere.origin()},
                                                        {"/locked", elsewhere.origin()},
                                                        {"/closed", "http://127.0.0.2:1"}}) {
    SCOPED_TRACE(path);
    GrpcWebAnswer answer = Register(LaunchInfo(path, Md5(foreign)), server_.origin());
    EXPECT_EQ(answer.grpc_status, kPermissionDenied);
    EXPECT_EQ(answer.grpc_message, "OpenURL \"" + server_.Url(path) +
                                       "\" refused a redirect to another origin, \"" + target +
                                       "\"");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(Entries().empty());
  // Within the origin, a redirect is followed as before.
  GrpcWebAnswer moved = Register(LaunchInfo("/moved", Md5(executable)), server_.origin());
  EXPECT_EQ(moved.grpc_status, kOk) << moved.grpc_message;
}

TEST_F(Cache, TwoRegistrationsOfOneHashMakeOneDownload) {
  std::string executable = SomeExecutable(20000, 8);
  std::string hash = Md5(executable);
  server_.Serve("/greeter", {.body = executable, .hold = true});
  StartDaemon();
  // The async policy starts a thread at once. The default policy may put the call off until get(),
  // and then the wait for the first request would run out.
  auto first = std::async(std::launch::async,
                          [&] { return Register(LaunchInfo("/greeter", hash), server_.origin()); });
  // The first download has begun and holds the lock.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  auto second = std::async(
      std::launch::async, [&] { return Register(LaunchInfo("/greeter", hash), server_.origin()); });
  // A timeout means the second call is still running after 300 ms. The body is held back until
  // Release, so the second caller cannot have been served from the cache yet.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the second registration did not wait for the first";
  server_.Release();
  EXPECT_EQ(first.get().grpc_status, kOk);
  EXPECT_EQ(second.get().grpc_status, kOk);
  // The second registration found the file the first had stored, so the server saw a single
  // request.
  EXPECT_EQ(server_.requests().size(), 1u);
  // The answer can overtake the daemon's log line on its way through the pipe.
  ASSERT_TRUE(daemon_->WaitForLine(Stream::kStdout, "OrbelProxy: found and download",
                                   std::chrono::seconds(10)));
  EXPECT_EQ(daemon_->CountLines(Stream::kStdout, "OrbelProxy: found and download"), 1);
}

TEST_F(Cache, ATrickledBodyIsCutOffByTheTimeLimit) {
  std::string executable = SomeExecutable(1000, 9);
  std::string hash = Md5(executable);
  // A piece every 50 ms is far inside the limit of 1 s, so a limit on silence between pieces would
  // never fire. What must stop this download is a limit on its whole duration.
  server_.Serve("/greeter", {.body = executable,
                             .mode = StaticResponse::Mode::kTrickle,
                             .trickle_interval = std::chrono::milliseconds(50)});
  StartDaemon({{"QUOR_ORBEL_DOWNLOAD_TIMEOUT_S", "1"}});
  auto started = std::chrono::steady_clock::now();
  GrpcWebAnswer answer = Register(LaunchInfo("/greeter", hash), server_.origin());
  EXPECT_EQ(answer.grpc_status, kUnknown);
  // The limit's own message, not the partial body's digest mismatch.
  EXPECT_EQ(answer.grpc_message,
            "download of \"" + server_.origin() +
                "/greeter\" stopped: it took longer than the time limit of 1 s");
  // A loose bound for slow machines; it only shows that the call ended early. The steady clock
  // does not jump when the system time is set.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(Cache, TheSizeLimitRefusesALongerLengthBeforeTheBodyAndCutsABodyWithoutOne) {
  std::string executable = SomeExecutable(5000, 11);
  std::string hash = Md5(executable);
  server_.Serve("/sized", {.body = executable});
  server_.Serve("/unsized", {.body = executable, .send_length = false});
  // The limit of 1000 bytes is a fifth of the 5000-byte body, so both paths go over it.
  StartDaemon({{"QUOR_ORBEL_MAX_DOWNLOAD_BYTES", "1000"}});

  GrpcWebAnswer sized = Register(LaunchInfo("/sized", hash), server_.origin());
  EXPECT_EQ(sized.grpc_status, kUnknown);
  EXPECT_EQ(sized.grpc_message, "download of \"" + server_.origin() +
                                    "/sized\" refused: its length 5000 is over the size limit "
                                    "of 1000 bytes");
  // Refused before the body: not even the cache directory was made.
  struct stat info {};
  // This has to come before the second registration, whose body is read up to the limit and may
  // bring the directory into being.
  EXPECT_NE(stat(cache_dir_.c_str(), &info), 0);

  GrpcWebAnswer unsized = Register(LaunchInfo("/unsized", hash), server_.origin());
  EXPECT_EQ(unsized.grpc_status, kUnknown);
  EXPECT_EQ(unsized.grpc_message, "download of \"" + server_.origin() +
                                      "/unsized\" stopped: it passed the size limit of 1000 bytes");
  EXPECT_TRUE(Entries().empty());
  // Both requests did reach the server: the length is known only from the response headers, so
  // even the early refusal costs one request.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/sized", "/unsized"}));
}

TEST_F(Cache, DownloadsLeftUnfinishedAreRemovedAtStartAndNothingElse) {
  const std::string cached = Md5("cached");
  for (const std::string& name : {std::string(".download-a1B2c3"), std::string(".download-x"),
                                  cached, std::string("notes.txt")}) {
    // Every file holds "partial", also the one named by the digest of "cached". That it survives
    // shows that the start goes by names and does not check digests.
    ASSERT_TRUE(quorutils::SaveToFile(std::string_view("partial"), cache_dir_ + "/" + name).ok());
  }
  StartDaemon();
  // Read straight after the daemon announces its address, so the removal must be finished by then.
  std::vector<std::string> left = Entries();
  // Directory order is unspecified. Once sorted, the digest comes first, since its hex digits all
  // sort before the "n" of notes.txt.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{cached, "notes.txt"}));
  ASSERT_EQ(unlink((cache_dir_ + "/notes.txt").c_str()), 0);  // TearDown allows hashes only
}

TEST_F(Cache, ADownloadThatHasBegunEndsEvenWhenTheCallerLeaves) {
  std::string executable = SomeExecutable(20000, 10);
  std::string hash = Md5(executable);
  server_.Serve("/greeter", {.body = executable, .hold = true});
  StartDaemon();
  {
    // A bare HTTP client is used because the test has to hang up without reading an answer,
    // whereas Register returns only with one.
    orbel_test::HttpClient client(static_cast<uint16_t>(daemon_->port()));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client
                    .Send("POST", kRegisterOrbel,
                          {{"Content-Type", "application/grpc-web+proto"},
                           {"X-Grpc-Web", "1"},
                           {"Origin", server_.origin()}},
                          orbel_test::GrpcFrame(LaunchInfo("/greeter", hash).SerializeAsString()))
                    .ok());
    // Must stay inside the block: leaving it earlier could drop the connection before the download
    // had begun, and that is a different case.
    ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  }  // the caller hangs up while the download waits for its body
  server_.Release();
  // With the caller gone there is no answer to wait for, so the log line marks the end. The file
  // is read right after it, so the daemon must have stored the file before it prints the line.
  EXPECT_TRUE(daemon_->WaitForLine(Stream::kStdout, DownloadLine(hash)).has_value());
  EXPECT_EQ(ReadFile(CachePath(hash)), executable);
}

TEST_F(Cache, ARegisteredOrbelIsStartedFromTheCacheAndAnswers) {
  std::string executable = ReadFile(ORBEL_TEST_ORBEL_PATH);
  ASSERT_FALSE(executable.empty());
  std::string hash = Md5(executable);
  server_.Serve("/orbels/linux-amd64/test-orbel", {.body = executable});
  StartDaemon();
  GrpcWebAnswer registered =
      Register(LaunchInfo("/orbels/linux-amd64/test-orbel", hash), server_.origin());
  ASSERT_EQ(registered.grpc_status, kOk) << registered.grpc_message;

  const Fields app = {{"X-Orbel-App-Hash", hash}, {"X-Orbel-App-Name", "cache-test"}};
  testorbel::ChatRequest request;
  request.set_text("hello through the cache");
  GrpcWebAnswer said =
      GrpcWebCall(daemon_->port(), "/testorbel.Orbel/Say", {request.SerializeAsString()}, app);
  ASSERT_EQ(said.grpc_status, kOk) << said.grpc_message;
  ASSERT_EQ(said.messages.size(), 1u);
  testorbel::ChatReply reply;
  ASSERT_TRUE(reply.ParseFromString(said.messages[0]));
  EXPECT_EQ(reply.text(), "hello through the cache");

  // The process that answers runs the downloaded file.
  GrpcWebAnswer info = GrpcWebCall(daemon_->port(), "/testorbel.Orbel/Info",
                                   {testorbel::InfoRequest().SerializeAsString()}, app);
  ASSERT_EQ(info.grpc_status, kOk) << info.grpc_message;
  ASSERT_EQ(info.messages.size(), 1u);
  testorbel::InfoReply started;
  ASSERT_TRUE(started.ParseFromString(info.messages[0]));
  const std::string process = "/proc/" + std::to_string(started.pid());
  if (UnderEmulator()) {
    // Its executable is the emulator, which maps the file it runs.
    EXPECT_NE(ReadFile(process + "/maps").find(CachePath(hash)), std::string::npos);
    return;
  }
  char exe[4096] = {};
  ASSERT_GT(readlink((process + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(std::string(exe), CachePath(hash));
}

// Site B names the digest of site A's orbel: it runs nothing of A's, learns nothing of
// what A registered, and gets a process of its own once its own server serves the same
// bytes. The record of who served what outlives the daemon.
TEST_F(Cache, ASiteRunsOnlyWhatItsOwnServerServed) {
  std::string executable = ReadFile(ORBEL_TEST_ORBEL_PATH);
  ASSERT_FALSE(executable.empty());
  std::string hash = Md5(executable);
  std::string never_cached = Md5("nobody registered this");
  StaticHttpServer site_b;
  server_.Serve("/orbel", {.body = executable});
  site_b.Serve("/orbel", {.body = SomeExecutable(5000, 14)});
  const std::string a = server_.origin();
  const std::string b = site_b.origin();
  StartDaemon();
  ASSERT_EQ(Register(LaunchInfo("/orbel", hash), a).grpc_status, kOk);
  Ran first_a = RunInfo(hash, a);
  ASSERT_EQ(first_a.status, kOk) << first_a.message;

  // Before B registers: refused, in the same words as for a digest nobody cached.
  for (const std::string& named : {hash, never_cached}) {
    Ran refused = RunInfo(named, b);
    EXPECT_EQ(refused.status, kPermissionDenied);
    EXPECT_EQ(refused.message, NotRegistered(named, b));
  }
  // B's server serves other bytes: B's own mismatch, and still nothing runs.
  GrpcWebAnswer other = Register(LaunchInfo("/orbel", hash), b);
  EXPECT_EQ(other.grpc_status, kUnknown);
  EXPECT_EQ(other.grpc_message, Mismatch(Md5(SomeExecutable(5000, 14)), hash));
  EXPECT_EQ(RunInfo(hash, b).status, kPermissionDenied);

  // B's server serves the same bytes: fetched once from B to compare, stored once.
  site_b.Serve("/orbel", {.body = executable});
  GrpcWebAnswer same = Register(LaunchInfo("/orbel", hash), b);
  EXPECT_EQ(same.grpc_status, kOk) << same.grpc_message;
  EXPECT_EQ(site_b.requests().size(), 2u);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(Entries(), std::vector<std::string>{hash});
  Ran first_b = RunInfo(hash, b);
  ASSERT_EQ(first_b.status, kOk) << first_b.message;
  // Two sites, two processes; a local program keeps today's rule, with one of its own.
  EXPECT_NE(first_b.pid, first_a.pid);
  EXPECT_EQ(RunInfo(hash, a).pid, first_a.pid);
  Ran local = RunInfo(hash, std::nullopt);
  EXPECT_EQ(local.status, kOk) << local.message;
  EXPECT_NE(local.pid, first_a.pid);
  EXPECT_NE(local.pid, first_b.pid);
  // Registering again needs nothing from either server.
  EXPECT_EQ(Register(LaunchInfo("/orbel", hash), b).grpc_status, kOk);
  EXPECT_EQ(site_b.requests().size(), 2u);

  // A new daemon knows who served what: neither server is asked again. (Both keep
  // listening: a page of this machine is served only while its server is there.)
  daemon_.reset();
  StartDaemon();
  EXPECT_EQ(RunInfo(hash, b).status, kOk);
  EXPECT_EQ(Register(LaunchInfo("/orbel", hash), a).grpc_status, kOk);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(site_b.requests().size(), 2u);
  StaticHttpServer site_c;
  EXPECT_EQ(RunInfo(hash, site_c.origin()).message, NotRegistered(hash, site_c.origin()));
}

// A registration of what is cached for its page answers at once, while another origin's
// download is held, and downloads of two origins run side by side; one origin's
// registrations still wait for each other.
TEST_F(Cache, NoSiteWaitsOnAnotherSitesDownload) {
  std::string cached = SomeExecutable(2000, 15);
  std::string held = SomeExecutable(200 * 1024, 16);
  std::string beside = SomeExecutable(2000, 17);
  StaticHttpServer slow_site;
  slow_site.Serve("/held", {.body = held, .hold = true});
  server_.Serve("/cached", {.body = cached});
  server_.Serve("/beside", {.body = beside});
  StartDaemon();
  ASSERT_EQ(Register(LaunchInfo("/cached", Md5(cached)), server_.origin()).grpc_status, kOk);

  auto slow = std::async(std::launch::async, [&] {
    return Register(LaunchInfo("/held", Md5(held)), slow_site.origin());
  });
  ASSERT_TRUE(slow_site.WaitForRequests(1, std::chrono::seconds(20)));
  auto again = std::async(std::launch::async, [&] {
    return Register(LaunchInfo("/cached", Md5(cached)), server_.origin());
  });
  auto other = std::async(std::launch::async, [&] {
    return Register(LaunchInfo("/beside", Md5(beside)), server_.origin());
  });
  // Bounded by the answers themselves: each came while the download is held (waits that
  // end only when it does would time out here, and the release below ends them).
  EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  slow_site.Release();
  EXPECT_EQ(again.get().grpc_status, kOk);
  EXPECT_EQ(other.get().grpc_status, kOk);
  EXPECT_EQ(slow.get().grpc_status, kOk);
}

// Nobody but root can list the cache or read the record of who served what; the user an
// orbel runs as still runs it by its path.
TEST_F(Cache, NoUserListsTheCache) {
  std::string executable = SomeExecutable(1000, 18);
  server_.Serve("/x", {.body = executable});
  StartDaemon();
  ASSERT_EQ(Register(LaunchInfo("/x", Md5(executable)), server_.origin()).grpc_status, kOk);
  ASSERT_EQ(chmod(temp_dir_.path().c_str(), 0755), 0);
  struct stat info {};
  ASSERT_EQ(stat(cache_dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0711u);
  ASSERT_EQ(stat((cache_dir_ + "/" + kRecordsDir).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string as_other = "setpriv --reuid 60001 --regid 60001 --clear-groups ";
  EXPECT_NE(std::system((as_other + "ls " + cache_dir_ + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(std::system((as_other + "test -r " + CachePath(Md5(executable))).c_str()), 0);
}

// The cache's bound, in the units the cache counts (whole 64 KiB steps).
int64_t Counted(size_t size) {
  constexpr int64_t kUnit = 64 * 1024;
  return (static_cast<int64_t>(size) + kUnit - 1) / kUnit * kUnit;
}

// At the bound, the least recently used executable that no instance runs goes first; the
// one that runs stays (and keeps answering), and an executable that cannot fit beside it
// is refused, saying so.
TEST_F(Cache, AtTheBoundTheLeastRecentlyUsedIdleExecutableGoesAndARunningOneStays) {
  std::string orbel = ReadFile(ORBEL_TEST_ORBEL_PATH);
  ASSERT_FALSE(orbel.empty());
  std::string x = SomeExecutable(60 * 1024, 19);
  std::string y = SomeExecutable(60 * 1024, 20);
  std::string z = SomeExecutable(100 * 1024, 21);
  server_.Serve("/orbel", {.body = orbel});
  server_.Serve("/x", {.body = x});
  server_.Serve("/y", {.body = y});
  server_.Serve("/z", {.body = z});
  const int64_t bound = Counted(orbel.size()) + 2 * 64 * 1024 - 1;
  StartDaemon({{"QUOR_ORBEL_CACHE_MAX_BYTES", std::to_string(bound)}});
  const std::string page = server_.origin();
  ASSERT_EQ(Register(LaunchInfo("/orbel", Md5(orbel)), page).grpc_status, kOk);
  Ran running = RunInfo(Md5(orbel), page);
  ASSERT_EQ(running.status, kOk) << running.message;
  ASSERT_EQ(Register(LaunchInfo("/x", Md5(x)), page).grpc_status, kOk);

  // y passes the bound: x goes, though the running orbel was used before it.
  ASSERT_EQ(Register(LaunchInfo("/y", Md5(y)), page).grpc_status, kOk);
  std::vector<std::string> left = Entries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {Md5(orbel), Md5(y)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(daemon_
                  ->WaitForLine(Stream::kStderr,
                                "OrbelProxy: removed " + Md5(x) + " from the executable cache")
                  .has_value());

  // z fits only where the running orbel is: refused by its length, before its body, and
  // nothing made room in vain.
  GrpcWebAnswer refused = Register(LaunchInfo("/z", Md5(z)), page);
  EXPECT_EQ(refused.grpc_status, 8);  // RESOURCE_EXHAUSTED
  EXPECT_EQ(refused.grpc_message,
            "the executable cache cannot take this orbel: "
            "QUOR_ORBEL_CACHE_MAX_BYTES=" +
                std::to_string(bound) + " bytes are held by orbels that run or download now");
  left = Entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(RunInfo(Md5(orbel), page).pid, running.pid);
  // The one that went comes back with its page's next registration.
  EXPECT_EQ(Register(LaunchInfo("/x", Md5(x)), page).grpc_status, kOk);
  EXPECT_EQ(ReadFile(CachePath(Md5(x))), x);
}

}  // namespace
}  // namespace orbel_test

#include "quorutils/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quorutils/other.h"
#include "test_util.h"
#include "tests/support/http/static_http_server.h"

namespace quorutils {
namespace {

using orbel_test::ScopedChdir;
using orbel_test::ScopedEnv;
using orbel_test::StaticHttpServer;
using orbel_test::StaticResponse;
using orbel_test::TempDir;

constexpr size_t kBigSize = 1 << 20;

// Deterministic bytes, more than one read or copy takes at a time.
std::string BigBody() {
  std::string body(kBigSize, '\0');
  uint32_t state = 12345;
  for (char& c : body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return body;
}

// Reads `reader` to its end through a buffer of `chunk` bytes.
absl::StatusOr<std::string> ReadAll(Reader& reader, size_t chunk = 4096) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    absl::StatusOr<size_t> n = reader.Read(buffer.data(), buffer.size());
    // An error discards what was collected so far, so a caller that needs the partial data or its
    // length has to loop over Read itself.
    if (!n.ok()) return n.status();
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// A file that cannot be opened also gives an empty string, so comparing with "" does not prove
// that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
  // the content can be read back as soon as this returns. Existing content is truncated; a missing
  // parent directory is not created.
  std::ofstream(path, std::ios::binary) << content;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Keeps proxy variables of the machine out of the way of the download tests, which go to
// a server serving:
//   /ok        "hello"
//   /big       BigBody()
//   /unsized   BigBody(), without a Content-Length
//   /empty     204 No Content
//   /r/N       302 to /r/N-1; /r/0 answers "done"
//   /short     announcing 100 bytes, sends 50 and closes
//   /slow      100 bytes, one every 50 ms
// and anything else 404 Not Found.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    server_.Serve("/ok", {.body = "hello"});
    server_.Serve("/big", {.body = BigBody()});
    server_.Serve("/unsized", {.body = BigBody(), .send_length = false});
    server_.Serve("/empty", {.status = 204, .reason = "No Content"});
    server_.Serve("/r/0", {.body = "done"});
    for (int hop = 1; hop <= 11; ++hop) {
      server_.Serve("/r/" + std::to_string(hop),
                    {.status = 302,
                     .reason = "Found",
                     .body = "moved",
                     .headers = {{"Location", "/r/" + std::to_string(hop - 1)}}});
    }
    server_.Serve("/short",
                  {.body = std::string(100, 's'), .mode = StaticResponse::Mode::kCutShort});
    server_.Serve("/slow", {.body = std::string(100, 's'),
                            .mode = StaticResponse::Mode::kTrickle,
                            .trickle_interval = std::chrono::milliseconds(50)});
  }

  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv http_proxy_upper_{"HTTP_PROXY", std::nullopt};
  ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
  ScopedEnv all_proxy_{"all_proxy", std::nullopt};
  ScopedEnv all_proxy_upper_{"ALL_PROXY", std::nullopt};
  StaticHttpServer server_;
};

TEST_F(DownloadTest, OpenURLGivesTheBody) {
  absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(server_.Url("/ok"));
  ASSERT_TRUE(body.ok()) << body.status();
  // The first star unwraps the StatusOr, the second the unique_ptr.
  absl::StatusOr<std::string> text = ReadAll(**body);
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text, "hello");
}

TEST_F(DownloadTest, LargeBodyArrivesIntactThroughSmallReads) {
  std::string expected = BigBody();
  MD5Digest expected_digest;
  expected_digest.Update(expected.data(), expected.size());

  MD5Digest digest;
  size_t total = 0;
  absl::Status s = FetchFile(server_.Url("/big"), [&](Reader& r) -> absl::Status {
    // A buffer far smaller than the body forces many reads, so bytes lost or repeated between two
    // reads would show up in the count or the digest.
    char buffer[1000];
    for (;;) {
      absl::StatusOr<size_t> n = r.Read(buffer, sizeof buffer);
      if (!n.ok()) return n.status();
      if (*n == 0) return absl::OkStatus();
      digest.Update(buffer, *n);
      total += *n;
    }
  });
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(total, expected.size());
  EXPECT_EQ(digest.HexDigest(), expected_digest.HexDigest());
}

TEST_F(DownloadTest, NoContentGivesAnEmptyStream) {
  int calls = 0;
  absl::Status s = FetchFile(server_.Url("/empty"), [&](Reader& r) -> absl::Status {
    ++calls;
    absl::StatusOr<std::string> text = ReadAll(r);
    if (!text.ok()) return text.status();
    EXPECT_EQ(*text, "");
    return absl::OkStatus();
  });
  EXPECT_TRUE(s.ok()) << s;
  // An empty body is still a success: the consumer runs once and finds the end on its first read.
  // The counter tells this apart from a consumer that was skipped.
  EXPECT_EQ(calls, 1);
}

TEST_F(DownloadTest, NotFoundFailsWithTheStatusTextAndSkipsTheConsumer) {
  std::string url = server_.Url("/x");
  bool called = false;
  absl::Status s = FetchFile(url, [&](Reader&) {
    called = true;
    return absl::OkStatus();
  });
  EXPECT_EQ(s.message(), "OpenURL \"http://127.0.0.1:" + std::to_string(server_.port()) +
                             "/x\" failed \"404 Not Found\"");
  EXPECT_FALSE(called);
  // The status is already judged while opening, so no Read is needed to learn of the 404.
  EXPECT_FALSE(OpenURL(url).ok());
}

TEST_F(DownloadTest, FollowsTenRedirectsButNotEleven) {
  absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(server_.Url("/r/10"));
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_EQ(*ReadAll(**body), "done");
  EXPECT_EQ(server_.requests().size(), 11u);

  absl::StatusOr<std::unique_ptr<Reader>> too_far = OpenURL(server_.Url("/r/11"));
  ASSERT_FALSE(too_far.ok());
  EXPECT_NE(too_far.status().message().find("redirect"), absl::string_view::npos)
      << too_far.status();
  // Not taken for the redirect response's own status.
  EXPECT_EQ(too_far.status().message().find("OpenURL"), absl::string_view::npos);
}

// Whoever answers a redirect's target never shows in the error: not its status, not its
// body, not whether it listens.
TEST_F(DownloadTest, SameOriginRedirectsStayAtHomeAndNameOnlyTheOtherOrigin) {
  StaticHttpServer elsewhere("127.0.0.2");
  elsewhere.Serve("/secret", {.status = 401, .reason = "Unauthorized"});
  StaticHttpServer other_port;
  const std::string home = server_.origin();
  const std::string other_host = elsewhere.origin();
  server_.Serve("/to-other-host",
                {.status = 302, .headers = {{"Location", other_host + "/secret"}}});
  server_.Serve("/to-other-port",
                {.status = 307, .headers = {{"Location", other_port.origin() + "/x"}}});
  server_.Serve(
      "/to-other-scheme",
      {.status = 301,
       .headers = {{"Location", "https://127.0.0.1:" + std::to_string(server_.port()) + "/x"}}});
  server_.Serve("/to-closed-port",
                {.status = 302, .headers = {{"Location", "http://127.0.0.2:1/"}}});
  server_.Serve("/to-home-by-name", {.status = 302, .headers = {{"Location", home + "/ok"}}});
  struct Case {
    std::string path;
    std::string refused;  // the origin named, or "" when the body arrives
  };
  const Case cases[] = {
      {"/r/3", ""},
      {"/to-home-by-name", ""},
      {"/to-other-host", other_host},
      {"/to-other-port", other_port.origin()},
      {"/to-other-scheme", "https://127.0.0.1:" + std::to_string(server_.port())},
      {"/to-closed-port", "http://127.0.0.2:1"},
  };
  URLLimits limits{.same_origin_redirects = true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(server_.Url(c.path), limits);
    if (c.refused.empty()) {
      ASSERT_TRUE(body.ok()) << body.status();
      continue;
    }
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(body.status().message(), "OpenURL \"" + server_.Url(c.path) +
                                           "\" refused a redirect to another origin, \"" +
                                           c.refused + "\"");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(other_port.requests().empty());
  // Without the rule, the same redirect is followed.
  absl::StatusOr<std::unique_ptr<Reader>> followed = OpenURL(server_.Url("/to-other-port"));
  EXPECT_FALSE(followed.ok());
  EXPECT_EQ(other_port.requests(), std::vector<std::string>{"/x"});
}

TEST_F(DownloadTest, BodyCutShortFailsTheRead) {
  absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(server_.Url("/short"));
  // Opening succeeds because the response starts normally; the missing bytes come to light during
  // reading. Without an error there, a truncated body would look like a complete one.
  ASSERT_TRUE(body.ok()) << body.status();
  absl::StatusOr<std::string> text = ReadAll(**body);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.status().message().find("partial"), absl::string_view::npos) << text.status();
}

TEST_F(DownloadTest, SlowBodyHitsTheTotalTimeLimit) {
  URLLimits limits;
  limits.total = std::chrono::milliseconds(400);
  auto started = std::chrono::steady_clock::now();
  absl::Status s = FetchFile(
      server_.Url("/slow"), [](Reader& r) { return ReadAll(r).status(); }, limits);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "download of \"" + server_.Url("/slow") +
                             "\" stopped: it took longer than the time limit of 400 ms");
  // ExceededLimit recovers which limit was hit from the status itself, so callers need not search
  // the message text.
  EXPECT_EQ(ExceededLimit(s), URLLimit::kTotalTime);
  // The whole body would take five seconds.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST_F(DownloadTest, SlowBodyHitsTheLowSpeedLimit) {
  URLLimits limits;
  // The two values work together: the rate has to stay under 1000 bytes/s for a full second before
  // the transfer is stopped.
  limits.low_speed_bytes_per_second = 1000;
  limits.low_speed_time = std::chrono::seconds(1);
  absl::Status s = FetchFile(
      server_.Url("/slow"), [](Reader& r) { return ReadAll(r).status(); }, limits);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "download of \"" + server_.Url("/slow") +
                "\" stopped: it ran slower than the low-speed limit of 1000 bytes/s for 1 s");
  EXPECT_EQ(ExceededLimit(s), URLLimit::kLowSpeed);
}

TEST_F(DownloadTest, ALongerContentLengthIsRefusedBeforeTheBody) {
  URLLimits limits;
  limits.max_bytes = 1000;
  bool called = false;
  absl::Status s = FetchFile(
      server_.Url("/big"),
      [&](Reader&) {
        called = true;
        return absl::OkStatus();
      },
      limits);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(std::string(s.message()), "download of \"" + server_.Url("/big") +
                                          "\" refused: its length " + std::to_string(kBigSize) +
                                          " is over the size limit of 1000 bytes");
  EXPECT_EQ(ExceededLimit(s), URLLimit::kSize);

  limits.max_bytes = kBigSize;
  absl::StatusOr<std::unique_ptr<Reader>> exact = OpenURL(server_.Url("/big"), limits);
  ASSERT_TRUE(exact.ok()) << exact.status();
  EXPECT_EQ(*ReadAll(**exact), BigBody());
}

TEST_F(DownloadTest, ABodyWithoutALengthIsCutAtTheSizeLimit) {
  URLLimits limits;
  limits.max_bytes = 100 * 1000;
  // With no declared length there is nothing to refuse yet, so opening succeeds and the limit
  // takes effect during the reads.
  absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(server_.Url("/unsized"), limits);
  ASSERT_TRUE(body.ok()) << body.status();
  size_t received = 0;
  absl::Status s;
  // Reads by hand instead of through ReadAll, which would drop the byte count when the error
  // arrives. Declaring the buffer in the loop header keeps it local to the loop.
  for (char buffer[4096];;) {
    absl::StatusOr<size_t> n = (*body)->Read(buffer, sizeof buffer);
    if (!n.ok()) {
      s = n.status();
      break;
    }
    if (*n == 0) break;
    received += *n;
  }
  ASSERT_FALSE(s.ok()) << "read " << received << " bytes";
  // Data beyond the limit must not reach the caller, even if the piece that crosses it has already
  // come in from the network.
  EXPECT_LE(received, 100u * 1000u);
  EXPECT_EQ(s.message(), "download of \"" + server_.Url("/unsized") +
                             "\" stopped: it passed the size limit of 100000 bytes");
  EXPECT_EQ(ExceededLimit(s), URLLimit::kSize);
  // An unrelated error yields no limit, so the function can be asked about whatever status a
  // download returned.
  EXPECT_EQ(ExceededLimit(absl::UnknownError("other")), std::nullopt);

  // Without a limit the whole body comes.
  absl::StatusOr<std::unique_ptr<Reader>> whole = OpenURL(server_.Url("/unsized"));
  ASSERT_TRUE(whole.ok()) << whole.status();
  EXPECT_EQ(*ReadAll(**whole), BigBody());
}

TEST_F(DownloadTest, ConnectionRefusedIsReportedAsTheClientSaysIt) {
  // Relies on nobody else starting to listen on this port before the connection attempt.
  absl::StatusOr<int> port = GetFreePort("");
  ASSERT_TRUE(port.ok());
  absl::StatusOr<std::unique_ptr<Reader>> body =
      OpenURL("http://127.0.0.1:" + std::to_string(*port) + "/ok");
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.status().message().find("Couldn't connect to server"), absl::string_view::npos)
      << body.status();
}

TEST_F(DownloadTest, LoopbackHostsAreNeverProxied) {
  absl::StatusOr<int> closed = GetFreePort("");
  ASSERT_TRUE(closed.ok());
  // The proxy variables point at a port where nothing listens, so a request sent through the proxy
  // would fail. Getting "hello" shows that the proxy was bypassed.
  std::string nowhere = "http://127.0.0.1:" + std::to_string(*closed);
  ScopedEnv lower("http_proxy", nowhere);
  ScopedEnv upper("HTTP_PROXY", nowhere);
  ScopedEnv all("ALL_PROXY", nowhere);
  // The numeric address and the name are tried separately, since a check that knows just one form
  // would send the other to the proxy.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    absl::StatusOr<std::unique_ptr<Reader>> body =
        OpenURL("http://" + host + ":" + std::to_string(server_.port()) + "/ok");
    ASSERT_TRUE(body.ok()) << host << ": " << body.status();
    EXPECT_EQ(*ReadAll(**body), "hello");
  }
}

// Other hosts go through the proxy named by the environment; with both spellings set the
// lower-case one wins. The proxy is the test server, so nothing leaves the machine.
TEST_F(DownloadTest, OtherHostsGoThroughTheProxy) {
  absl::StatusOr<int> closed = GetFreePort("");
  ASSERT_TRUE(closed.ok());
  const std::string url = "http://files.example.invalid/a.bin";
  // A proxy is asked for the whole URL.
  server_.Serve(url, {.body = "proxied " + url});
  {
    ScopedEnv upper("HTTP_PROXY", server_.Url(""));
    absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(url);
    ASSERT_TRUE(body.ok()) << body.status();
    EXPECT_EQ(*ReadAll(**body), "proxied " + url);
  }
  {
    ScopedEnv lower("http_proxy", server_.Url(""));
    ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(*closed));
    absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(url);
    ASSERT_TRUE(body.ok()) << body.status();
    EXPECT_EQ(*ReadAll(**body), "proxied " + url);
  }
  EXPECT_EQ(server_.requests(), std::vector<std::string>({url, url}));
}

TEST(FetchFileTest, SourceBeginningWithHttpIsAlwaysAURL) {
  TempDir dir;
  ScopedChdir in_dir(dir.path());
  std::filesystem::create_directory("httpdocs");
  // The file really exists at this relative path, so treating the source as a local name would
  // succeed and call the consumer.
  WriteFile("httpdocs/a.bin", "local");
  bool called = false;
  absl::Status s = FetchFile("httpdocs/a.bin", [&](Reader&) {
    called = true;
    return absl::OkStatus();
  });
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(called);
  // Failures on local files begin with a lower-case "open", as in the missing-file test below. The
  // search is case-sensitive, so a message containing "OpenURL" would not trip it.
  EXPECT_EQ(s.message().find("open"), absl::string_view::npos) << s;
}

TEST(FetchFileTest, LocalFileIsStreamedToTheConsumer) {
  TempDir dir;
  WriteFile(dir / "a.bin", "local content");
  std::string seen;
  absl::Status s = FetchFile(dir / "a.bin", [&](Reader& r) {
    // A 3-byte buffer spreads the 13 bytes over at least five reads, so the pieces have to join up
    // correctly.
    absl::StatusOr<std::string> text = ReadAll(r, 3);
    if (text.ok()) seen = *text;
    return text.status();
  });
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(seen, "local content");
}

TEST(FetchFileTest, MissingFileFailsWithoutCallingTheConsumer) {
  TempDir dir;
  bool called = false;
  absl::Status s = FetchFile(dir / "missing.bin", [&](Reader&) {
    called = true;
    return absl::OkStatus();
  });
  EXPECT_EQ(s.message(), "open " + (dir / "missing.bin") + ": no such file or directory");
  EXPECT_FALSE(called);
}

TEST(FetchFileTest, ConsumerErrorIsTheResult) {
  TempDir dir;
  WriteFile(dir / "a.bin", "x");
  absl::Status s = FetchFile(dir / "a.bin", [](Reader&) { return absl::InternalError("digest"); });
  // Compares code and message together: FetchFile must hand the consumer's status back without
  // wrapping it or adding the path.
  EXPECT_EQ(s, absl::InternalError("digest"));
}

class SaveToFileTest : public ::testing::Test {
 protected:
  // umask returns the previous mask, which the destructor puts back because the setting is
  // process-wide. With 022 fixed, the expected modes no longer depend on the machine: 0777 becomes
  // 0755 for directories and 0666 becomes 0644 for files.
  SaveToFileTest() : old_mask_(umask(022)) {}
  ~SaveToFileTest() override { umask(old_mask_); }
  mode_t old_mask_;
  TempDir dir_;
};

TEST_F(SaveToFileTest, CreatesMissingDirectories) {
  std::string path = dir_ / "a/b/c.bin";
  std::unique_ptr<Reader> source = StringReader("content");
  ASSERT_TRUE(SaveToFile(*source, path).ok());
  EXPECT_EQ(ReadFile(path), "content");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(SaveToFileTest, ReplacesALongerFileExactlyAndKeepsItsMode) {
  std::string path = dir_ / "f.txt";
  // The old file is 50000 bytes longer than the new content, so without truncation a tail of 'o'
  // would remain.
  WriteFile(path, std::string(200000, 'o'));
  // 0600 differs from the 0644 a new file gets under this mask, so the later check can tell a kept
  // mode from a fresh one.
  chmod(path.c_str(), 0600);
  std::string content = BigBody();  // larger than one copy chunk
  std::unique_ptr<Reader> source = StringReader(content.substr(0, 150000));
  ASSERT_TRUE(SaveToFile(*source, path).ok());
  EXPECT_EQ(ReadFile(path), content.substr(0, 150000));
  EXPECT_EQ(ModeOf(path), 0600u);

  // Covers the overload that takes text directly, shrinking the file once more.
  ASSERT_TRUE(SaveToFile(std::string_view("short"), path).ok());
  EXPECT_EQ(ReadFile(path), "short");
}

// A source that fails after its first piece.
class FailingReader : public Reader {
 public:
  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    if (done_) return absl::DataLossError("source broke");
    done_ = true;
    // Hands out at most the four bytes of "part", and fewer if the caller's buffer is smaller.
    size_t n = std::min<size_t>(size, 4);
    std::memcpy(buffer, "part", n);
    return n;
  }

 private:
  bool done_ = false;
};

TEST_F(SaveToFileTest, ReadErrorIsReturnedAndThePartialFileStays) {
  FailingReader source;
  absl::Status s = SaveToFile(source, dir_ / "p.bin");
  EXPECT_EQ(s, absl::DataLossError("source broke"));
  // Bytes written before the error remain on disk, so the existence of the file does not prove
  // success. Callers must look at the returned status.
  EXPECT_EQ(ReadFile(dir_ / "p.bin"), "part");
}

TEST_F(SaveToFileTest, DirectoryFailureTouchesNoFile) {
  WriteFile(dir_ / "x", "file");
  std::unique_ptr<Reader> source = StringReader("content");
  absl::Status s = SaveToFile(*source, dir_ / "x/y/z.bin");
  // The message names the component that blocks the way, x, and not the deeper directory that was
  // asked for.
  EXPECT_EQ(s.message(), "mkdir " + (dir_ / "x") + ": not a directory");
  EXPECT_EQ(ReadFile(dir_ / "x"), "file");
}

TEST(EnsureBaseDirTest, BareNameTouchesNothing) {
  TempDir dir;
  ScopedChdir in_dir(dir.path());
  // Without a slash there is no directory part, so success with nothing created is the right
  // outcome.
  EXPECT_TRUE(EnsureBaseDir("name.bin").ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EnsureBaseDirTest, FailsUnderARegularFile) {
  TempDir dir;
  WriteFile(dir / "x", "");
  absl::Status s = EnsureBaseDir(dir / "x/y");
  EXPECT_EQ(s.message(), "mkdir " + (dir / "x") + ": not a directory");
}

TEST(EnsureBaseDirTest, TrailingSlashMakesTheDirectoryItself) {
  TempDir dir;
  // What follows the last slash counts as the file name. For "p/q/" that name is empty, so p/q
  // itself is created.
  ASSERT_TRUE(EnsureBaseDir(dir / "p/q/").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "p/q"));
  // The path is cleaned before directories are made: "r/./s/../t" becomes "r/t", so s is not
  // created even for a moment on the way.
  ASSERT_TRUE(EnsureBaseDir(dir / "r/./s/../t/file").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "r/t"));
  EXPECT_FALSE(std::filesystem::exists(dir / "r/s"));
}

TEST(IsFileExistTest, OnlyExistingNonDirectories) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  // Links are judged by what they point to. The link to f counts as a file, while this one leads
  // nowhere and counts as missing.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(IsFileExist(dir / "f"));
  EXPECT_TRUE(IsFileExist(dir / "link"));
  EXPECT_FALSE(IsFileExist(dir / "d"));
  EXPECT_FALSE(IsFileExist(dir / "missing"));
  EXPECT_FALSE(IsFileExist(dir / "dangling"));
}

TEST(PathTest, CleanAndDirName) {
  struct Case {
    std::string path, clean, dir;
  };
  // DirName cuts after the last slash and then cleans, so it is not simply the parent of the
  // cleaned path. "/../a/.." is cut to "/../a/" and gives "/a", whereas CleanPath gives "/"
  // because ".." cannot climb above the root. In "a/../../b" the first ".." cancels a and the
  // second stays, giving "../b".
  const Case cases[] = {
      {"", ".", "."},          {"a", "a", "."},
      {"/a", "/a", "/"},       {"/", "/", "/"},
      {"a/b/", "a/b", "a/b"},  {"a//b///c", "a/b/c", "a/b"},
      {"./a/./b", "a/b", "a"}, {"a/../../b", "../b", ".."},
      {"/../a/..", "/", "/a"}, {"a/b/../c/d.bin", "a/c/d.bin", "a/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
  }
}

// F_GETFD fails on a closed descriptor. The answer holds as long as the number has not been given
// out again by a later open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFdTest, ClosesWhatItOwnsAndNothingElse) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    UniqueFd moved(std::move(write_end));
    EXPECT_FALSE(write_end);
    EXPECT_EQ(moved.get(), fds[1]);
    // release gives up ownership without closing. Handing the number to reset takes it back, so
    // the end of the block closes it.
    int released = read_end.release();
    EXPECT_FALSE(read_end);
    read_end.reset(released);
    // Assigning closes what the target held before.
    moved = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // /dev/null was opened while fds[1] was still in use and therefore got another number. That
    // lets this check see fds[1] as closed rather than reused.
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_TRUE(IsOpen(fds[0]));
  }
  EXPECT_FALSE(IsOpen(fds[0]));
}

TEST(WriteLineTest, AWholeLineLargerThanThePipeArrivesInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::string line = BigBody();
  std::string got;
  // The reader must run alongside the writer: once the pipe is full, a write blocks until somebody
  // drains it, and a single thread would hang.
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      got.append(buffer, static_cast<size_t>(n));
    }
  });
  WriteLine(write_end.get(), line);
  WriteLine(write_end.get(), "");
  // Closing the write end lets the reader's read return 0. Joining first would wait forever, and
  // `got` may be inspected only after the join.
  write_end.reset();
  reader.join();
  // The first newline ends the long line; the second is the whole output of the empty one.
  EXPECT_EQ(got, line + "\n\n");
}

TEST(WriteAllTest, GivesTheErrnoOfAFailedWrite) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  // With no reader left on the pipe, the next write fails with EPIPE.
  close(fds[0]);
  struct sigaction ignore = {}, old = {};
  // The default action of SIGPIPE would end the test process before write could return its error.
  // The former handler is restored at the end.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(WriteAll(write_end.get(), "x"), EPIPE);
  // Having nothing to write counts as success, even on the broken pipe.
  EXPECT_EQ(WriteAll(write_end.get(), ""), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace quorutils

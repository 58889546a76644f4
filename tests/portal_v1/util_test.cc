// URL joining and the verified download into the executable cache.
#include "portal_v1/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "portal_v1/register.h"
#include "quorutils/file.h"
#include "quorutils/other.h"
#include "test_files.h"
#include "tests/support/http/static_http_server.h"

namespace portal_v1 {
namespace {

using orbel_test::DirectoryEntries;
using orbel_test::Md5;
using orbel_test::ReadFile;
using orbel_test::StaticHttpServer;
using orbel_test::StaticResponse;
using orbel_test::TempDir;

constexpr char kTempPrefix[] = "util_test";

struct JoinCase {
  std::string base, path, want;
};

TEST(UrlJoin, PutsExactlyOneSlashBetween) {
  const JoinCase cases[] = {
      {"http://h:1", "a/b", "http://h:1/a/b"},
      {"http://h:1/", "/a/b", "http://h:1/a/b"},
      {"http://h:1///", "///a", "http://h:1/a"},
      {"http://h:1", "", "http://h:1/"},
      {"http://h:1/", "/", "http://h:1/"},
      {"http://h:1/x/", "y/", "http://h:1/x/y/"},
      {"", "a", "/a"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(urlJoin(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
}

// A body that arrives whole, after which the stream fails.
class FailingAfterBody : public quorutils::Reader {
 public:
  explicit FailingAfterBody(std::string body) : body_(std::move(body)) {}
  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    // The error takes the place of the 0 that would mark a normal end. It comes on the call after
    // the last byte went out, so the caller has already digested the complete body when it sees
    // the failure.
    if (at_ == body_.size()) return absl::UnknownError("connection reset after the body");
    size_t n = std::min(size, body_.size() - at_);
    body_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t at_ = 0;
};

TEST(VerifyAndStore, StoresAMatchingBodyUnderItsHash) {
  TempDir dir(kTempPrefix);
  std::string body(100000, 'x');
  // Neither "new" nor "new/cache" exists yet, so storing has to create both levels.
  std::string path = dir.path() + "/new/cache/" + Md5(body);
  auto reader = quorutils::StringReader(body);
  ASSERT_TRUE(VerifyAndStore(*reader, Md5(body), path).ok());
  EXPECT_EQ(ReadFile(path), body);
  // The listing must hold the final name and nothing else, so a temporary file left beside it
  // would fail the test.
  EXPECT_EQ(DirectoryEntries(dir.path() + "/new/cache"), std::vector<std::string>{Md5(body)});
}

TEST(VerifyAndStore, RefusesADifferentDigestAndLeavesNothing) {
  TempDir dir(kTempPrefix);
  std::string wanted = Md5("the right one");
  auto reader = quorutils::StringReader("the wrong one");
  absl::Status status = VerifyAndStore(*reader, wanted, dir.path() + "/" + wanted);
  EXPECT_EQ(status.message(), "Download executable file hash \"" + Md5("the wrong one") +
                                  "\" doesn't match the required hash \"" + wanted + "\"");
  // Looks at the whole directory rather than the target path, so leftovers under another name
  // count as well.
  EXPECT_TRUE(DirectoryEntries(dir.path()).empty());
}

TEST(VerifyAndStore, AMatchingDigestStillFailsWhenTheCopyFailed) {
  TempDir dir(kTempPrefix);
  std::string body = "complete, then the connection broke";
  FailingAfterBody reader(body);
  // The wanted digest is that of the bytes which really arrive, so the hash comparison cannot
  // cause the failure. The read error has to be reported by itself and must keep the file from
  // being stored.
  absl::Status status = VerifyAndStore(reader, Md5(body), dir.path() + "/" + Md5(body));
  EXPECT_EQ(status.message(), "connection reset after the body");
  EXPECT_TRUE(DirectoryEntries(dir.path()).empty());
}

// The temporary file is written through the descriptor that made it, never opened again by
// its name, which whoever can write the directory could point elsewhere meanwhile. Every
// descriptor of the file is closed by the end, so the closes that the kernel reports on the
// directory count its opens: one, under whichever name it has by then.
TEST(VerifyAndStore, OpensItsTemporaryFileOnlyByMakingIt) {
  TempDir dir(kTempPrefix);
  quorutils::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch.get(), dir.path().c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
            0)
      << std::strerror(errno);
  std::string body(300000, 'b');
  auto reader = quorutils::StringReader(body);
  ASSERT_TRUE(VerifyAndStore(*reader, Md5(body), dir.path() + "/" + Md5(body)).ok());

  std::vector<std::string> closed;  // the names of the files in the directory, as closed
  alignas(inotify_event) char events[64 * 1024];
  ssize_t n = read(watch.get(), events, sizeof(events));
  ASSERT_GT(n, 0) << std::strerror(errno);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    if (event->len > 0) closed.emplace_back(event->name);  // none: the directory itself
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_EQ(closed, std::vector<std::string>{Md5(body)});
  EXPECT_EQ(ReadFile(dir.path() + "/" + Md5(body)), body);
}

// A cache directory on a filesystem of 1 MiB: a small tmpfs, unmounted when done.
class FullDiskCache {
 public:
  FullDiskCache() {
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     "size=1m,mode=0755") == 0;
    error_ = errno;
  }
  ~FullDiskCache() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_{kTempPrefix};
  bool mounted_ = false;
  int error_ = 0;
};

// A full disk is named as such, before any digest; nothing is left, and the next download
// that fits is stored.
TEST(VerifyAndStore, AFullDiskIsNamedAndLeavesNothing) {
  FullDiskCache cache;
  if (!cache.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(cache.error());
  }
  std::string body(3 * 1024 * 1024, 'x');
  std::string path = cache.path() + "/" + Md5(body);
  auto reader = quorutils::StringReader(body);
  absl::Status status = VerifyAndStore(*reader, Md5(body), path);
  EXPECT_THAT(
      std::string(status.message()),
      ::testing::AllOf(::testing::StartsWith("cannot store the orbel as " + path + ": write "),
                       ::testing::EndsWith(": no space left on device")));
  EXPECT_TRUE(DirectoryEntries(cache.path()).empty());

  std::string small(1000, 's');
  auto small_reader = quorutils::StringReader(small);
  ASSERT_TRUE(VerifyAndStore(*small_reader, Md5(small), cache.path() + "/" + Md5(small)).ok());
  EXPECT_EQ(DirectoryEntries(cache.path()), std::vector<std::string>{Md5(small)});
}

// Hands out a body in pieces whose sizes cycle through `sizes`, whatever the caller asks.
class ChunkingReader : public quorutils::Reader {
 public:
  ChunkingReader(std::string body, std::vector<size_t> sizes)
      : body_(std::move(body)), sizes_(std::move(sizes)) {}
  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    // Takes the smallest of the caller's room, the next size in the cycle and what is left. At the
    // end of the body the last term is 0, which signals the end of the stream. `sizes` must not be
    // empty, because of the modulo, nor contain 0, which would look like an early end.
    size_t n = std::min({size, sizes_[next_++ % sizes_.size()], body_.size() - at_});
    body_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
  size_t at_ = 0;
};

// Several MiB in pieces that straddle every buffer boundary: the digest covers each byte
// exactly once and in order, the last partial piece included.
TEST(VerifyAndStore, DigestsALargeOddlyChunkedBodyLikeMd5sum) {
  TempDir dir(kTempPrefix);
  std::string body;
  for (size_t i = 0; body.size() < 5 * 1024 * 1024 + 12345; ++i) {
    body.push_back(static_cast<char>((i * 2654435761u) >> 13));
  }
  const std::vector<size_t> sizes = {1, 7, 65535, 262143, 262144, 262145, 300001, 13};
  std::string path = dir.path() + "/" + Md5(body);
  ChunkingReader reader(body, sizes);
  // The same pass gives the SHA-256 digest and the size too.
  BodyDigests seen;
  StoreSteps steps{.admit = {},
                   .place = [&](const BodyDigests& digests,
                                const std::function<absl::Status()>& rename_into_place) {
                     seen = digests;
                     return rename_into_place();
                   }};
  ASSERT_TRUE(VerifyAndStore(reader, Md5(body), path, steps).ok());
  EXPECT_EQ(ReadFile(path), body);
  EXPECT_EQ(seen.md5, Md5(body));
  quorutils::SHA256Digest sha256;
  sha256.Update(body.data(), body.size());
  EXPECT_EQ(seen.sha256, sha256.HexDigest());
  EXPECT_EQ(seen.size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(FileSHA256(path).value_or(""), seen.sha256);

  std::string changed = body;
  changed.back() ^= 1;
  ChunkingReader changed_reader(changed, sizes);
  absl::Status status = VerifyAndStore(changed_reader, Md5(body), path);
  EXPECT_EQ(status.message(), "Download executable file hash \"" + Md5(changed) +
                                  "\" doesn't match the required hash \"" + Md5(body) + "\"");
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{Md5(body)});
  EXPECT_EQ(ReadFile(path), body);
}

TEST(DownloadExecutable, SetsMode0755) {
  TempDir dir(kTempPrefix);
  StaticHttpServer server;
  std::string body = "#!/bin/sh\necho hi\n";
  server.Serve("/bin", {.body = body});
  std::string path = dir.path() + "/" + Md5(body);
  ASSERT_TRUE(downloadExecutable(server.origin() + "/bin", Md5(body), path, {}).ok());
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // also shows that none of those is set.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace portal_v1

#include "portal_v1/executable_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorutils/file.h"
#include "quorutils/other.h"
#include "test_files.h"

namespace portal_v1 {
namespace {

using orbel_test::DirectoryEntries;
using orbel_test::Md5;
using orbel_test::ReadFile;
using orbel_test::TempDir;
using ::testing::HasSubstr;

constexpr int64_t kUnit = kCacheChargeUnit;
constexpr char kSite[] = "https://a.example";
constexpr char kOtherSite[] = "https://b.example";

std::string Sha256(std::string_view bytes) {
  quorutils::SHA256Digest digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

// Bytes of their own for each seed, `size` long.
std::string Bytes(size_t size, char seed) {
  std::string bytes(size, seed);
  bytes[0] = static_cast<char>(seed + 1);
  return bytes;
}

class ExecutableCacheTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path() + "/cache"; }
  std::string PathOf(const std::string& bytes) const { return dir() + "/" + Md5(bytes); }
  std::string RecordOf(const std::string& bytes) const { return dir() + "/.records/" + Md5(bytes); }

  // A download of `bytes` from `origin` as the registration makes it.
  absl::Status Store(ExecutableCache& cache, const std::string& origin, const std::string& bytes) {
    std::unique_ptr<ExecutableCache::Download> download = cache.BeginDownload(Md5(bytes), origin);
    std::unique_ptr<quorutils::Reader> body = quorutils::StringReader(bytes);
    return VerifyAndStore(*body, Md5(bytes), PathOf(bytes), download->steps());
  }

  void Put(const std::string& path, std::string_view text) {
    ASSERT_TRUE(quorutils::SaveToFile(text, path).ok()) << path;
  }

  TempDir dir_{"executable_cache_test"};
};

TEST(CacheRecordTest, ReadsWhatItWritesAndRefusesEverythingElse) {
  const std::string sha = Sha256("x");
  CacheRecord record{
      .sha256 = sha, .size = 12, .origins = {"https://a", "http://b:1"}, .last_use = 7};
  absl::StatusOr<CacheRecord> read = ParseCacheRecord(RenderCacheRecord(record));
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->sha256, sha);
  EXPECT_EQ(read->size, 12);
  EXPECT_EQ(read->origins, record.origins);
  EXPECT_EQ(read->last_use, 7);

  std::string upper = sha;
  upper[0] = 'A';
  for (const std::string& text : {
           std::string(""),
           std::string("[]"),
           std::string("{\"size\":1,\"origins\":[]}"),
           "{\"sha256\":\"" + upper + "\",\"size\":1,\"origins\":[]}",
           "{\"sha256\":\"" + Md5("x") + "\",\"size\":1,\"origins\":[]}",
           "{\"sha256\":\"" + sha + "\",\"size\":-1,\"origins\":[]}",
           "{\"sha256\":\"" + sha + "\",\"size\":\"1\",\"origins\":[]}",
           "{\"sha256\":\"" + sha + "\",\"size\":1,\"origins\":\"https://a\"}",
           "{\"sha256\":\"" + sha + "\",\"size\":1,\"origins\":[1]}",
           "{\"sha256\":\"" + sha + "\",\"size\":1,\"origins\":[],\"last_use\":\"now\"}",
           "{\"sha256\":\"" + sha + "\",\"size\":1,\"origins\":[]} trailing",
       }) {
    EXPECT_FALSE(ParseCacheRecord(text).ok()) << text;
  }
}

// Whatever a daemon killed at any step left, the next start reads a whole cache: a file
// without a record is trusted by its name (by no origin), a record without its file goes,
// unfinished downloads go, and the directory becomes unlistable.
TEST_F(ExecutableCacheTest, StartMakesWholeWhatAnyCrashLeft) {
  const std::string recorded = Bytes(1000, 'a');
  const std::string unrecorded = Bytes(2000, 'b');
  const std::string resized = Bytes(3000, 'c');
  const std::string gone = Bytes(10, 'd');
  Put(PathOf(recorded), recorded);
  Put(RecordOf(recorded),
      RenderCacheRecord({.sha256 = Sha256(recorded), .size = 1000, .origins = {kSite}}));
  Put(PathOf(unrecorded), unrecorded);
  Put(PathOf(resized), resized);
  Put(RecordOf(resized),
      RenderCacheRecord({.sha256 = Sha256("other"), .size = 5, .origins = {kSite}}));
  Put(RecordOf(gone), RenderCacheRecord({.sha256 = Sha256(gone), .size = 10, .origins = {kSite}}));
  Put(dir() + "/.download-abc123", "partial");
  Put(dir() + "/.records/.download-abc123", "partial");

  ExecutableCache cache(dir(), {});
  cache.Open();
  EXPECT_TRUE(cache.Has(Md5(recorded), kSite));
  EXPECT_TRUE(cache.Has(Md5(unrecorded), ""));
  EXPECT_FALSE(cache.Has(Md5(unrecorded), kSite));
  EXPECT_EQ(cache.SHA256Of(Md5(unrecorded)), Sha256(unrecorded));
  EXPECT_FALSE(cache.Has(Md5(resized), kSite));
  EXPECT_EQ(cache.SHA256Of(Md5(resized)), Sha256(resized));
  EXPECT_FALSE(cache.Has(Md5(gone), ""));

  std::vector<std::string> executables = DirectoryEntries(dir());
  std::vector<std::string> records = DirectoryEntries(dir() + "/.records");
  std::sort(executables.begin(), executables.end());
  std::sort(records.begin(), records.end());
  std::vector<std::string> expected = {Md5(recorded), Md5(unrecorded), Md5(resized)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(records, expected);
  expected.push_back(".records");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(executables, expected);
  struct stat info {};
  ASSERT_EQ(stat(dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0711u);
  // What start wrote, a second start reads as it is.
  ExecutableCache again(dir(), {});
  again.Open();
  EXPECT_FALSE(again.Has(Md5(unrecorded), kSite));
  EXPECT_EQ(again.SHA256Of(Md5(unrecorded)), Sha256(unrecorded));
}

// A second origin is recorded only for the very same bytes: an MD5 twin is refused.
TEST_F(ExecutableCacheTest, AnotherOriginIsRecordedOnlyForTheSameBytes) {
  const std::string bytes = Bytes(1000, 'e');
  ExecutableCache cache(dir(), {});
  cache.Open();
  ASSERT_TRUE(Store(cache, kSite, bytes).ok());
  EXPECT_TRUE(cache.Has(Md5(bytes), kSite));
  EXPECT_FALSE(cache.Has(Md5(bytes), kOtherSite));

  BodyDigests twin{.md5 = Md5(bytes), .sha256 = Sha256("a twin"), .size = 1000};
  absl::Status refused = cache.AddOrigin(Md5(bytes), kOtherSite, twin);
  EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_THAT(std::string(refused.message()), HasSubstr("one digest for two files is refused"));
  EXPECT_FALSE(cache.Has(Md5(bytes), kOtherSite));

  ASSERT_TRUE(cache
                  .AddOrigin(Md5(bytes), kOtherSite,
                             {.md5 = Md5(bytes), .sha256 = Sha256(bytes), .size = 1000})
                  .ok());
  EXPECT_TRUE(cache.Has(Md5(bytes), kOtherSite));
  // The record outlives the object, as it outlives the daemon.
  ExecutableCache again(dir(), {});
  again.Open();
  EXPECT_TRUE(again.Has(Md5(bytes), kOtherSite));
  EXPECT_TRUE(again.Has(Md5(bytes), kSite));
  // Two downloads of one digest into the cache: the second finds the first and compares.
  const std::string late = Bytes(500, 'f');
  ASSERT_TRUE(Store(again, kSite, late).ok());
  std::unique_ptr<ExecutableCache::Download> second = again.BeginDownload(Md5(late), kOtherSite);
  std::unique_ptr<quorutils::Reader> body = quorutils::StringReader(late);
  ASSERT_TRUE(VerifyAndStore(*body, Md5(late), PathOf(late), second->steps()).ok());
  EXPECT_TRUE(again.Has(Md5(late), kOtherSite));
  EXPECT_EQ(ReadFile(PathOf(late)), late);
}

// An origin past its share gives up its own least recently used executable, never another
// site's, and never one that is pinned; when nothing of its own can go, it is refused.
TEST_F(ExecutableCacheTest, AnOriginsShareMakesRoomFromItsOwnOnly) {
  ExecutableCache cache(dir(), {.max_bytes = 100 * kUnit, .max_bytes_per_origin = 2 * kUnit});
  cache.Open();
  const std::string others = Bytes(kUnit, 'o');
  const std::string first = Bytes(kUnit, '1');
  const std::string second = Bytes(kUnit, '2');
  const std::string third = Bytes(kUnit, '3');
  ASSERT_TRUE(Store(cache, kOtherSite, others).ok());
  ASSERT_TRUE(Store(cache, kSite, first).ok());
  ASSERT_TRUE(Store(cache, kSite, second).ok());
  ASSERT_TRUE(Store(cache, kSite, third).ok());
  EXPECT_TRUE(cache.Has(Md5(others), kOtherSite));  // the oldest of all, but not the site's
  EXPECT_FALSE(cache.Has(Md5(first), ""));
  EXPECT_FALSE(quorutils::IsFileExist(PathOf(first)));
  EXPECT_FALSE(quorutils::IsFileExist(RecordOf(first)));

  std::shared_ptr<void> running_second = cache.Pin(Md5(second));
  std::shared_ptr<void> running_third = cache.Pin(Md5(third));
  absl::Status refused = Store(cache, kSite, Bytes(10, '4'));
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(refused.message()),
              HasSubstr("QUOR_ORBEL_CACHE_MAX_BYTES_PER_ORIGIN=" + std::to_string(2 * kUnit)));
  EXPECT_TRUE(cache.Has(Md5(second), kSite));
  EXPECT_TRUE(cache.Has(Md5(third), kSite));
  // Once one no longer runs, it makes room.
  running_second.reset();
  EXPECT_TRUE(Store(cache, kSite, Bytes(10, '4')).ok());
  EXPECT_FALSE(cache.Has(Md5(second), ""));
  EXPECT_TRUE(cache.Has(Md5(third), kSite));
}

// At the total bound the least recently used unpinned executable goes, whichever site's;
// what cannot fit even so removes nothing.
TEST_F(ExecutableCacheTest, TheTotalBoundRemovesTheLeastRecentlyUsedOrNothing) {
  ExecutableCache cache(dir(), {.max_bytes = 3 * kUnit, .max_bytes_per_origin = 3 * kUnit});
  cache.Open();
  const std::string old = Bytes(kUnit, 'p');
  const std::string used = Bytes(kUnit, 'q');
  const std::string running = Bytes(kUnit, 'r');
  ASSERT_TRUE(Store(cache, kOtherSite, old).ok());
  ASSERT_TRUE(Store(cache, kSite, used).ok());
  ASSERT_TRUE(Store(cache, kSite, running).ok());
  std::shared_ptr<void> pin = cache.Pin(Md5(running));
  EXPECT_TRUE(cache.Has(Md5(old), kOtherSite));  // a use: `used` is now the oldest

  // (Looked at on the disk from here on: Has would count as a use.)
  absl::Status too_big = Store(cache, "https://c.example", Bytes(3 * kUnit, 's'));
  EXPECT_EQ(too_big.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(too_big.message()),
              HasSubstr("QUOR_ORBEL_CACHE_MAX_BYTES=" + std::to_string(3 * kUnit)));
  EXPECT_TRUE(quorutils::IsFileExist(PathOf(old)));
  EXPECT_TRUE(quorutils::IsFileExist(PathOf(used)));

  ASSERT_TRUE(Store(cache, kOtherSite, Bytes(kUnit, 't')).ok());
  EXPECT_FALSE(quorutils::IsFileExist(PathOf(used)));
  EXPECT_FALSE(quorutils::IsFileExist(RecordOf(used)));
  EXPECT_TRUE(quorutils::IsFileExist(PathOf(old)));
  EXPECT_TRUE(quorutils::IsFileExist(PathOf(running)));
}

// A file removed by hand while the daemon runs is downloaded again, not trusted by its
// stale record.
TEST_F(ExecutableCacheTest, AFileRemovedByHandIsStoredAgain) {
  const std::string bytes = Bytes(1000, 'h');
  ExecutableCache cache(dir(), {});
  cache.Open();
  ASSERT_TRUE(Store(cache, kSite, bytes).ok());
  ASSERT_EQ(unlink(PathOf(bytes).c_str()), 0);
  ASSERT_TRUE(Store(cache, kOtherSite, bytes).ok());
  EXPECT_EQ(ReadFile(PathOf(bytes)), bytes);
  EXPECT_TRUE(cache.Has(Md5(bytes), kOtherSite));
  EXPECT_FALSE(cache.Has(Md5(bytes), kSite));
}

}  // namespace
}  // namespace portal_v1

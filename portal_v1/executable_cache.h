// The executable cache's record and bound, in four jobs:
//   - the record: for each cached executable its size, its SHA-256 digest, the origins
//     whose pages registered it (whose servers served those very bytes) and when it was
//     last used; kept beside the executables, one small file each, so that it outlives the
//     daemon (ParseCacheRecord, the record file's reader, is kept apart for its tests);
//   - the bound: a total size and each origin's share of it; a download is admitted as its
//     bytes arrive, and when it would pass a bound the least recently used executables
//     that nothing pins are removed first (for an origin's share, only that origin's);
//   - the pins: an executable that an instance runs, or that a registration compares
//     against, is never removed;
//   - start: what a daemon killed at any moment left behind is made whole again.
//
// Every change keeps the cache whole at each step, so that a crash between two of them
// leaves a state the next start can read: an executable is renamed into place before its
// record is written, and removed before its record is; an executable without a record is
// recorded again with no origin (its SHA-256 read from the file), a record without an
// executable is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "portal_v1/util.h"

namespace portal_v1 {

// The cache sits on the root filesystem of an install (/var/cache) and root writes it for
// any page that an allowed site serves. 2 GiB holds about a hundred orbels of typical
// size (5-30 MiB) and four of the largest download allowed; 512 MiB per origin lets one
// site keep its largest executable while at least three others keep theirs.
inline constexpr int64_t kDefaultCacheMaxBytes = int64_t{2} * 1024 * 1024 * 1024;
inline constexpr int64_t kDefaultCacheMaxBytesPerOrigin = int64_t{512} * 1024 * 1024;
// Each executable counts as at least this much, and in whole steps of it, so that a flood
// of tiny files is bounded in number too (32,768 at the default total).
inline constexpr int64_t kCacheChargeUnit = 64 * 1024;

struct CacheLimits {
  int64_t max_bytes = kDefaultCacheMaxBytes;                      // QUOR_ORBEL_CACHE_MAX_BYTES
  int64_t max_bytes_per_origin = kDefaultCacheMaxBytesPerOrigin;  // ..._PER_ORIGIN
};

// One executable's record as its file holds it.
struct CacheRecord {
  std::string sha256;
  int64_t size = 0;
  std::set<std::string> origins;
  int64_t last_use = 0;  // seconds since the epoch
};

// Reads a record file's text; anything but a well-formed record is an error.
absl::StatusOr<CacheRecord> ParseCacheRecord(std::string_view text);
std::string RenderCacheRecord(const CacheRecord& record);

// Safe for concurrent use.
class ExecutableCache {
 public:
  ExecutableCache(std::string dir, CacheLimits limits);
  ~ExecutableCache();
  ExecutableCache(const ExecutableCache&) = delete;
  ExecutableCache& operator=(const ExecutableCache&) = delete;

  // At start: removes unfinished downloads, records what is cached and makes the cache
  // unlistable by other users (0711: an orbel still runs its executable by its path).
  void Open();

  const std::string& dir() const;

  // True when `md5` is cached and, for a page (a non-empty `origin`), that origin is
  // recorded for it. A use: it moves the executable away from eviction.
  bool Has(const std::string& md5, const std::string& origin);
  // The SHA-256 digest recorded for a cached executable.
  std::optional<std::string> SHA256Of(const std::string& md5);

  // While the handle is held, the executable `md5` is never removed.
  std::shared_ptr<void> Pin(const std::string& md5);

  // One download into the cache on behalf of `origin`; what it reserved is given back
  // when it ends. Its steps go to downloadExecutable.
  class Download {
   public:
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    const StoreSteps& steps() const { return steps_; }

   private:
    friend class ExecutableCache;
    Download() = default;
    struct State;
    std::shared_ptr<State> state_;
    StoreSteps steps_;
  };
  std::unique_ptr<Download> BeginDownload(const std::string& md5, const std::string& origin);

  // A cached executable that `origin` served again: `origin` is recorded for it when the
  // body's SHA-256 digest is the recorded one (its MD5 was checked already).
  absl::Status AddOrigin(const std::string& md5, const std::string& origin,
                         const BodyDigests& digests);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace portal_v1

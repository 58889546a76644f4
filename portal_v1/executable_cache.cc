// The executable cache's record, bound, pins and start; executable_cache.h lists the jobs.
#include "portal_v1/executable_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "portal_v1/log.h"
#include "portal_v1/proxy_linux.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

// The records live in a directory of the cache's own that only root may read: they say
// which sites a machine's users visit.
constexpr char kRecordsDirName[] = ".records";
constexpr char kRecordTemporaryPattern[] = ".download-XXXXXX";
// The longest record file read; a record is a few hundred bytes per origin.
constexpr size_t kMaxRecordBytes = 1024 * 1024;
constexpr char kLeastRecentlyUsed[] = "the least recently used at QUOR_ORBEL_CACHE_MAX_BYTES";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Charge(int64_t size) {
  int64_t units = (std::max<int64_t>(size, 1) + kCacheChargeUnit - 1) / kCacheChargeUnit;
  return units * kCacheChargeUnit;
}

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  quorutils::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
  return text;
}

std::vector<std::string> HashNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    if (IsValidHash(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

}  // namespace

absl::StatusOr<CacheRecord> ParseCacheRecord(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto invalid = [](const char* what) {
    return absl::DataLossError(absl::StrCat("cache record: ", what));
  };
  if (!value.is_object()) return invalid("not a JSON object");
  CacheRecord record;
  auto sha256 = value.find("sha256");
  if (sha256 == value.end() || !sha256->is_string()) return invalid("no sha256");
  record.sha256 = sha256->get<std::string>();
  if (!quorutils::IsSHA256Hex(record.sha256)) return invalid("sha256 is not a SHA-256 digest");
  auto size = value.find("size");
  if (size == value.end() || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return invalid("no size");
  }
  record.size = size->get<int64_t>();
  auto last_use = value.find("last_use");
  if (last_use != value.end()) {
    if (!last_use->is_number_integer()) return invalid("last_use is not a number");
    record.last_use = last_use->get<int64_t>();
  }
  auto origins = value.find("origins");
  if (origins == value.end() || !origins->is_array()) return invalid("no origins");
  for (const nlohmann::json& origin : *origins) {
    if (!origin.is_string()) return invalid("an origin is not a text");
    record.origins.insert(origin.get<std::string>());
  }
  return record;
}

std::string RenderCacheRecord(const CacheRecord& record) {
  nlohmann::json value = {
      {"sha256", record.sha256},
      {"size", record.size},
      {"origins", record.origins},
      {"last_use", record.last_use},
  };
  // Origins come from pages: whatever bytes they hold stay escaped, never a throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct ExecutableCache::State {
  struct Entry {
    CacheRecord record;
    int64_t charge = 0;
    uint64_t used = 0;  // the order of uses, higher is later
  };

  std::string dir;
  std::string records_dir;
  CacheLimits limits;

  std::mutex mu;
  std::map<std::string, Entry> entries;         // guarded by mu
  std::map<std::string, int> pins;              // guarded by mu
  std::map<std::string, int64_t> origin_bytes;  // recorded and reserved; guarded by mu
  int64_t total_bytes = 0;                      // stored and reserved; guarded by mu
  uint64_t clock = 0;                           // guarded by mu

  std::string PathOf(const std::string& md5) const { return whereToSaveOrbelProxy(dir, md5); }
  std::string RecordPathOf(const std::string& md5) const { return records_dir + "/" + md5; }

  void WriteRecordLocked(const std::string& md5, const CacheRecord& record) {
    if (mkdir(records_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      WriteLine(STDERR_FILENO, absl::StrCat("OrbelProxy: cannot make ", records_dir, ": ",
                                            quorutils::ErrnoText(errno)));
      return;
    }
    std::string temporary = absl::StrCat(records_dir, "/", kRecordTemporaryPattern);
    quorutils::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    absl::Status written = fd ? absl::OkStatus() : absl::UnknownError(quorutils::ErrnoText(errno));
    if (written.ok()) {
      if (int error = quorutils::WriteAll(fd.get(), RenderCacheRecord(record)); error != 0) {
        written = absl::UnknownError(quorutils::ErrnoText(error));
      } else if (fsync(fd.get()) != 0 ||
                 rename(temporary.c_str(), RecordPathOf(md5).c_str()) != 0) {
        written = absl::UnknownError(quorutils::ErrnoText(errno));
      }
    }
    if (!written.ok()) {
      if (fd) unlink(temporary.c_str());
      // The next start records the executable again, with no origin: nothing is trusted
      // that was not written.
      WriteLine(STDERR_FILENO, absl::StrCat("OrbelProxy: cannot write the record of ", md5, ": ",
                                            written.message()));
      return;
    }
    SyncDir(records_dir);
  }

  // Records an executable found in the cache without a record, trusted by its name as
  // before records were kept, and by no origin until one serves it again.
  bool AdoptLocked(const std::string& md5) {
    struct stat file_stat;
    if (stat(PathOf(md5).c_str(), &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) return false;
    absl::StatusOr<std::string> sha256 = FileSHA256(PathOf(md5));
    if (!sha256.ok()) return false;
    CacheRecord record{.sha256 = *sha256,
                       .size = file_stat.st_size,
                       .origins = {},
                       .last_use = file_stat.st_mtime};
    WriteRecordLocked(md5, record);
    AddEntryLocked(md5, std::move(record));
    return true;
  }

  void AddEntryLocked(const std::string& md5, CacheRecord record) {
    Entry entry;
    entry.charge = Charge(record.size);
    entry.record = std::move(record);
    entry.used = ++clock;
    total_bytes += entry.charge;
    for (const std::string& origin : entry.record.origins) origin_bytes[origin] += entry.charge;
    entries[md5] = std::move(entry);
  }

  // The executable goes first: a crash before its record goes leaves a record without a
  // file, which the next start drops.
  void RemoveLocked(const std::string& md5, const std::string& why) {
    auto it = entries.find(md5);
    if (it == entries.end()) return;
    unlink(PathOf(md5).c_str());
    SyncDir(dir);
    unlink(RecordPathOf(md5).c_str());
    total_bytes -= it->second.charge;
    for (const std::string& origin : it->second.record.origins) {
      origin_bytes[origin] -= it->second.charge;
      if (origin_bytes[origin] == 0) origin_bytes.erase(origin);
    }
    entries.erase(it);
    WriteLine(STDERR_FILENO,
              absl::StrCat("OrbelProxy: removed ", md5, " from the executable cache, ", why));
  }

  void DropOriginLocked(const std::string& md5, const std::string& origin) {
    Entry& entry = entries.at(md5);
    entry.record.origins.erase(origin);
    origin_bytes[origin] -= entry.charge;
    if (origin_bytes[origin] == 0) origin_bytes.erase(origin);
    if (entry.record.origins.empty()) {
      RemoveLocked(md5, absl::StrCat("the least recently used of origin ", quorutils::Quote(origin),
                                     " at QUOR_ORBEL_CACHE_MAX_BYTES_PER_ORIGIN"));
      return;
    }
    WriteRecordLocked(md5, entry.record);
  }

  // The least recently used executable that nothing pins, other than `keep`, and (when
  // `origin` is not empty) recorded for `origin`.
  std::optional<std::string> LeastRecentlyUsedLocked(const std::string& origin,
                                                     const std::string& keep) {
    std::optional<std::string> found;
    uint64_t oldest = 0;
    for (const auto& [md5, entry] : entries) {
      if (md5 == keep || pins.count(md5) != 0) continue;
      if (!origin.empty() && entry.record.origins.count(origin) == 0) continue;
      if (!found || entry.used < oldest) {
        found = md5;
        oldest = entry.used;
      }
    }
    return found;
  }

  // What removals could free: the charges of what nothing pins, other than `keep`, and
  // (when `origin` is not empty) recorded for `origin`.
  int64_t FreeableLocked(const std::string& origin, const std::string& keep) const {
    int64_t freeable = 0;
    for (const auto& [md5, entry] : entries) {
      if (md5 == keep || pins.count(md5) != 0) continue;
      if (!origin.empty() && entry.record.origins.count(origin) == 0) continue;
      freeable += entry.charge;
    }
    return freeable;
  }

  // Makes room for `needed` more bytes of `origin` (none for a local program). Nothing is
  // removed when the room cannot be made at all.
  absl::Status MakeRoomLocked(const std::string& origin, int64_t needed, const std::string& keep) {
    if (needed <= 0) return absl::OkStatus();
    int64_t origin_held = origin.empty() ? 0 : origin_bytes[origin];
    if (!origin.empty() &&
        origin_held + needed - FreeableLocked(origin, keep) > limits.max_bytes_per_origin) {
      return absl::ResourceExhaustedError(absl::StrFormat(
          "the executable cache cannot take this orbel for origin %s: its share, "
          "QUOR_ORBEL_CACHE_MAX_BYTES_PER_ORIGIN=%d bytes, is held by orbels that run or "
          "download now",
          quorutils::Quote(origin), limits.max_bytes_per_origin));
    }
    if (total_bytes + needed - FreeableLocked("", keep) > limits.max_bytes) {
      return absl::ResourceExhaustedError(absl::StrFormat(
          "the executable cache cannot take this orbel: QUOR_ORBEL_CACHE_MAX_BYTES=%d bytes "
          "are held by orbels that run or download now",
          limits.max_bytes));
    }
    while (!origin.empty() && origin_bytes[origin] + needed > limits.max_bytes_per_origin) {
      std::optional<std::string> victim = LeastRecentlyUsedLocked(origin, keep);
      if (!victim) break;  // never: the check above counted what it removes
      DropOriginLocked(*victim, origin);
    }
    while (total_bytes + needed > limits.max_bytes) {
      std::optional<std::string> victim = LeastRecentlyUsedLocked("", keep);
      if (!victim) break;
      RemoveLocked(*victim, kLeastRecentlyUsed);
    }
    return absl::OkStatus();
  }

  void Reserve(const std::string& origin, int64_t bytes) {
    total_bytes += bytes;
    if (!origin.empty()) origin_bytes[origin] += bytes;
  }
  void Release(const std::string& origin, int64_t bytes) {
    total_bytes -= bytes;
    if (!origin.empty()) {
      origin_bytes[origin] -= bytes;
      if (origin_bytes[origin] == 0) origin_bytes.erase(origin);
    }
  }

  absl::Status AddOriginLocked(const std::string& md5, const std::string& origin,
                               const BodyDigests& digests) {
    if (entries.count(md5) == 0) AdoptLocked(md5);
    auto it = entries.find(md5);
    if (it == entries.end()) {
      return absl::UnavailableError(
          absl::StrCat("orbel ", md5, " left the executable cache meanwhile: register it again"));
    }
    if (digests.sha256 != it->second.record.sha256) {
      return absl::PermissionDeniedError(absl::StrFormat(
          "origin %s serves other bytes under the MD5 digest %s than the executable cached "
          "under it (SHA-256 %s, cached %s): one digest for two files is refused",
          quorutils::Quote(origin), md5, digests.sha256, it->second.record.sha256));
    }
    it->second.used = ++clock;
    if (it->second.record.origins.count(origin) != 0) return absl::OkStatus();
    if (absl::Status room = MakeRoomLocked(origin, it->second.charge, md5); !room.ok()) {
      return room;
    }
    Entry& entry = entries.at(md5);
    entry.record.origins.insert(origin);
    entry.record.last_use = Now();
    origin_bytes[origin] += entry.charge;
    WriteRecordLocked(md5, entry.record);
    return absl::OkStatus();
  }
};

struct ExecutableCache::Download::State {
  std::shared_ptr<ExecutableCache::State> cache;
  std::string md5;
  std::string origin;
  int64_t reserved = 0;  // guarded by cache->mu

  ~State() {
    std::lock_guard lock(cache->mu);
    cache->Release(origin, reserved);
  }
};

ExecutableCache::ExecutableCache(std::string dir, CacheLimits limits)
    : state_(std::make_shared<State>()) {
  state_->dir = std::move(dir);
  while (state_->dir.size() > 1 && state_->dir.back() == '/') state_->dir.pop_back();
  state_->records_dir = absl::StrCat(state_->dir, "/", kRecordsDirName);
  state_->limits = limits;
}

ExecutableCache::~ExecutableCache() = default;

const std::string& ExecutableCache::dir() const { return state_->dir; }

void ExecutableCache::Open() {
  State& state = *state_;
  struct stat dir_stat;
  if (stat(state.dir.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode)) return;
  chmod(state.dir.c_str(), 0711);
  // A daemon killed mid-download leaves its temporary files behind; nothing else uses them.
  RemoveLeftoverDownloads(state.dir);
  RemoveLeftoverDownloads(state.records_dir);

  std::lock_guard lock(state.mu);
  std::vector<std::pair<int64_t, std::string>> by_last_use;
  for (const std::string& md5 : HashNames(state.dir)) {
    if (state.entries.count(md5) != 0) continue;
    struct stat file_stat;
    if (stat(state.PathOf(md5).c_str(), &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) {
      continue;
    }
    std::optional<CacheRecord> record;
    if (std::optional<std::string> text = ReadSmallFile(state.RecordPathOf(md5))) {
      absl::StatusOr<CacheRecord> parsed = ParseCacheRecord(*text);
      if (parsed.ok() && parsed->size == file_stat.st_size) record = *std::move(parsed);
    }
    if (!record) {
      if (state.AdoptLocked(md5)) by_last_use.emplace_back(file_stat.st_mtime, md5);
      continue;
    }
    by_last_use.emplace_back(record->last_use, md5);
    state.AddEntryLocked(md5, *std::move(record));
  }
  // Uses in the order of the last ones recorded.
  std::sort(by_last_use.begin(), by_last_use.end());
  for (const auto& [last_use, md5] : by_last_use) state.entries[md5].used = ++state.clock;
  for (const std::string& md5 : HashNames(state.records_dir)) {
    if (state.entries.count(md5) == 0) unlink(state.RecordPathOf(md5).c_str());
  }
  // A bound lowered since the last start holds from now on.
  while (state.total_bytes > state.limits.max_bytes) {
    std::optional<std::string> victim = state.LeastRecentlyUsedLocked("", "");
    if (!victim) break;
    state.RemoveLocked(*victim, kLeastRecentlyUsed);
  }
}

bool ExecutableCache::Has(const std::string& md5, const std::string& origin) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(md5);
  if (it == state_->entries.end()) return false;
  if (!origin.empty() && it->second.record.origins.count(origin) == 0) return false;
  it->second.used = ++state_->clock;
  return true;
}

std::optional<std::string> ExecutableCache::SHA256Of(const std::string& md5) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(md5);
  if (it == state_->entries.end()) return std::nullopt;
  return it->second.record.sha256;
}

std::shared_ptr<void> ExecutableCache::Pin(const std::string& md5) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->pins[md5];
    if (auto it = state_->entries.find(md5); it != state_->entries.end()) {
      it->second.used = ++state_->clock;
    }
  }
  return std::shared_ptr<void>(nullptr, [state = state_, md5](void*) {
    std::lock_guard lock(state->mu);
    if (--state->pins[md5] == 0) state->pins.erase(md5);
  });
}

ExecutableCache::Download::~Download() = default;

std::unique_ptr<ExecutableCache::Download> ExecutableCache::BeginDownload(
    const std::string& md5, const std::string& origin) {
  std::unique_ptr<Download> download(new Download());
  auto state = std::make_shared<Download::State>();
  state->cache = state_;
  state->md5 = md5;
  state->origin = origin;
  download->state_ = state;
  Download::State* raw = state.get();
  download->steps_.admit = [raw](int64_t bytes) -> absl::Status {
    State& cache = *raw->cache;
    int64_t needed = Charge(bytes) - raw->reserved;
    if (needed <= 0) return absl::OkStatus();
    std::lock_guard lock(cache.mu);
    if (absl::Status room = cache.MakeRoomLocked(raw->origin, needed, raw->md5); !room.ok()) {
      return room;
    }
    cache.Reserve(raw->origin, needed);
    raw->reserved += needed;
    return absl::OkStatus();
  };
  download->steps_.place = [raw](const BodyDigests& digests,
                                 const std::function<absl::Status()>& rename_into_place) {
    State& cache = *raw->cache;
    std::lock_guard lock(cache.mu);
    // What was reserved becomes the entry's charge, or goes back.
    cache.Release(raw->origin, raw->reserved);
    raw->reserved = 0;
    if (cache.entries.count(raw->md5) != 0 && !quorutils::IsFileExist(cache.PathOf(raw->md5))) {
      // Removed by hand while the daemon ran: the record goes with it.
      cache.RemoveLocked(raw->md5, "its file was gone");
    }
    if (cache.entries.count(raw->md5) != 0) {
      // Another origin's download of the same digest came first.
      return cache.AddOriginLocked(raw->md5, raw->origin, digests);
    }
    if (absl::Status room = cache.MakeRoomLocked(raw->origin, Charge(digests.size), raw->md5);
        !room.ok()) {
      return room;
    }
    if (absl::Status renamed = rename_into_place(); !renamed.ok()) return renamed;
    chmod(cache.dir.c_str(), 0711);
    CacheRecord record{
        .sha256 = digests.sha256, .size = digests.size, .origins = {}, .last_use = Now()};
    if (!raw->origin.empty()) record.origins.insert(raw->origin);
    cache.WriteRecordLocked(raw->md5, record);
    cache.AddEntryLocked(raw->md5, std::move(record));
    return absl::OkStatus();
  };
  return download;
}

absl::Status ExecutableCache::AddOrigin(const std::string& md5, const std::string& origin,
                                        const BodyDigests& digests) {
  std::lock_guard lock(state_->mu);
  return state_->AddOriginLocked(md5, origin, digests);
}

}  // namespace portal_v1

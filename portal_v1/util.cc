// The executable cache's downloads: the URL, a body digested on a thread of its own while
// it is written to a temporary file, and the rename that makes a verified file visible;
// util.h lists the jobs.
#include "portal_v1/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

// The name of a download in progress: never 32 hexadecimal digits, so it can never be
// mistaken for a cached executable.
constexpr char kTemporaryNamePrefix[] = ".download-";
constexpr char kTemporaryNamePattern[] = ".download-XXXXXX";

absl::Status PathError(absl::string_view op, absl::string_view path, int error) {
  return absl::UnknownError(absl::StrCat(op, " ", path, ": ", std::strerror(error)));
}

// Passes a stream through while the MD5 and SHA-256 digests of every byte read are computed,
// each on a thread of its own, so that hashing overlaps the network and the disk (and the
// two digests each other): a download then costs about the slowest of them instead of
// their sum. Bytes wait for the digests in a few fixed slots, so memory stays bounded
// whatever the size of the body; when every slot is full, reading waits for the digests.
class DigestingReader : public quorutils::Reader {
 public:
  explicit DigestingReader(quorutils::Reader& source) : source_(source) {
    for (size_t i = 0; i < kSlots; ++i) {
      slots_[i] = std::make_unique<char[]>(kSlotSize);
      free_.push_back(i);
    }
    md5_.thread = std::thread([this] { Hash(md5_); });
    sha256_.thread = std::thread([this] { Hash(sha256_); });
  }
  ~DigestingReader() override { Finish(); }
  DigestingReader(const DigestingReader&) = delete;
  DigestingReader& operator=(const DigestingReader&) = delete;

  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    absl::StatusOr<size_t> n = source_.Read(buffer, size);
    if (n.ok() && *n > 0) {
      Keep(buffer, *n);
      size_ += static_cast<int64_t>(*n);
    }
    return n;
  }

  // Waits for the digests of everything read so far. Call once, after the last Read.
  BodyDigests Digests() {
    Finish();
    return {.md5 = md5_.digest.HexDigest(), .sha256 = sha256_.digest.HexDigest(), .size = size_};
  }

 private:
  // Large enough that a hand-over costs nothing next to hashing a slot, small enough that
  // all of them together stay at 1 MiB.
  static constexpr size_t kSlotSize = 256 * 1024;
  static constexpr size_t kSlots = 4;

  // One digest and its thread, with the slots it has yet to read.
  template <class Digest>
  struct Hasher {
    Digest digest;                                // used by the thread until it has been joined
    std::deque<std::pair<size_t, size_t>> ready;  // slot and size; guarded by mu_
    std::thread thread;
  };

  // Copies what was read into the slot being filled; a full slot goes to the hashers.
  void Keep(const char* data, size_t size) {
    while (size > 0) {
      if (!filling_) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return !free_.empty(); });
        filling_ = free_.front();
        free_.pop_front();
        filled_ = 0;
      }
      size_t n = std::min(size, kSlotSize - filled_);
      std::memcpy(slots_[*filling_].get() + filled_, data, n);
      filled_ += n;
      data += n;
      size -= n;
      if (filled_ == kSlotSize) HandOver();
    }
  }

  void HandOver() {
    {
      std::lock_guard lock(mu_);
      md5_.ready.push_back({*filling_, filled_});
      sha256_.ready.push_back({*filling_, filled_});
      readers_left_[*filling_] = 2;
    }
    changed_.notify_all();
    filling_.reset();
  }

  // Hands over the last partial slot, then waits until every byte is digested.
  void Finish() {
    if (!md5_.thread.joinable()) return;
    if (filling_ && filled_ > 0) HandOver();
    {
      std::lock_guard lock(mu_);
      reading_done_ = true;
    }
    changed_.notify_all();
    md5_.thread.join();
    sha256_.thread.join();
  }

  // A slot is free again once both digests have read it.
  template <class Digest>
  void Hash(Hasher<Digest>& hasher) {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !hasher.ready.empty() || reading_done_; });
      if (hasher.ready.empty()) return;
      auto [slot, size] = hasher.ready.front();
      hasher.ready.pop_front();
      lock.unlock();
      hasher.digest.Update(slots_[slot].get(), size);
      lock.lock();
      if (--readers_left_[slot] == 0) {
        free_.push_back(slot);
        changed_.notify_all();
      }
    }
  }

  quorutils::Reader& source_;
  int64_t size_ = 0;  // read so far; only the reader touches it
  std::array<std::unique_ptr<char[]>, kSlots> slots_;
  // The reading side's slot and how much of it holds bytes; only the reader touches them.
  std::optional<size_t> filling_;
  size_t filled_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<size_t> free_;                    // guarded by mu_
  std::array<int, kSlots> readers_left_ = {};  // guarded by mu_
  bool reading_done_ = false;                  // guarded by mu_
  Hasher<quorutils::MD5Digest> md5_;
  Hasher<quorutils::SHA256Digest> sha256_;
};

// Passes a stream through to a copy into `fd` and asks the kernel to start writing what
// has been copied to disk every few MiB, so that the flush before the rename finds little
// left to do instead of the whole file. Only a hint: it neither waits nor fails.
class WritingBackReader : public quorutils::Reader {
 public:
  WritingBackReader(quorutils::Reader& source, int fd) : source_(source), fd_(fd) {}
  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    // The copy asks for more only once everything handed out before is written.
    if (handed_out_ - written_back_ >= kStep) {
      sync_file_range(fd_, written_back_, handed_out_ - written_back_, SYNC_FILE_RANGE_WRITE);
      written_back_ = handed_out_;
    }
    absl::StatusOr<size_t> n = source_.Read(buffer, size);
    if (n.ok()) {
      handed_out_ += static_cast<off_t>(*n);
    } else {
      source_failed_ = true;
    }
    return n;
  }
  // True once the stream itself failed; a failed copy without it failed on the file's side.
  bool source_failed() const { return source_failed_; }

 private:
  static constexpr off_t kStep = 8 * 1024 * 1024;
  quorutils::Reader& source_;
  int fd_;
  off_t handed_out_ = 0;
  off_t written_back_ = 0;
  bool source_failed_ = false;
};

// Asks the cache's admission before handing out what it read; remembers its refusal so
// that the refusal, not a digest of the partial body, is the download's error.
// A body whose length is known is admitted whole before its first byte is read, so that a
// body that cannot fit makes no room in vain; one without is admitted as it grows.
class AdmittingReader : public quorutils::Reader {
 public:
  AdmittingReader(quorutils::Reader& source, const std::function<absl::Status(int64_t)>& admit,
                  std::optional<int64_t> length)
      : source_(source), admit_(admit), length_(length) {}
  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    if (admit_ && length_ && read_ == 0) {
      refusal_ = admit_(*length_);
      if (!refusal_.ok()) return refusal_;
    }
    absl::StatusOr<size_t> n = source_.Read(buffer, size);
    if (!n.ok() || *n == 0 || !admit_) return n;
    read_ += static_cast<int64_t>(*n);
    refusal_ = admit_(read_);
    if (!refusal_.ok()) return refusal_;
    return n;
  }
  const absl::Status& refusal() const { return refusal_; }

 private:
  quorutils::Reader& source_;
  const std::function<absl::Status(int64_t)>& admit_;
  std::optional<int64_t> length_;
  int64_t read_ = 0;
  absl::Status refusal_;
};

// A failure to store a download (a full disk, an I/O error) names what failed and where.
absl::Status StoreError(const std::string& cache_path, const absl::Status& cause) {
  return absl::Status(
      cause.code(), absl::StrCat("cannot store the orbel as ", cache_path, ": ", cause.message()));
}

}  // namespace

std::string urlJoin(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url.push_back('/');
  url.append(path);
  return url;
}

absl::Status HashMismatch(const std::string& computed, const std::string& required) {
  return absl::UnknownError(
      absl::StrCat("Download executable file hash ", quorutils::Quote(computed),
                   " doesn't match the required hash ", quorutils::Quote(required)));
}

absl::Status VerifyAndStore(quorutils::Reader& body, const std::string& hash,
                            const std::string& cache_path, const StoreSteps& steps) {
  if (absl::Status made = quorutils::EnsureBaseDir(cache_path); !made.ok()) return made;
  const std::string dir = quorutils::DirName(cache_path);
  quorutils::TemporaryFile temporary;
  if (absl::Status created = temporary.Create(dir, kTemporaryNamePattern); !created.ok()) {
    return created;
  }

  DigestingReader digesting(body);
  AdmittingReader admitting(digesting, steps.admit, body.Length());
  WritingBackReader writing_back(admitting, temporary.fd());
  // Through the descriptor that made the file: opening its name again would follow whatever
  // the name points to by then, a link planted there included.
  absl::Status copied = quorutils::SaveToFile(writing_back, temporary.fd(), temporary.path());
  // The cache's refusal or a limit that cut the transfer off says so; its partial digest
  // would only mislead.
  if (!admitting.refusal().ok()) return admitting.refusal();
  if (quorutils::ExceededLimit(copied)) return copied;
  // So does a failed write: the digest of what was read would blame the page's file.
  if (!copied.ok() && !writing_back.source_failed()) return StoreError(cache_path, copied);
  // Otherwise the digest decides first: a transfer cut short fails here, as its digest
  // differs.
  BodyDigests digests = digesting.Digests();
  if (digests.md5 != hash) return HashMismatch(digests.md5, hash);
  if (!copied.ok()) return copied;
  // On disk before it has its final name, so that a crash never leaves a partial file
  // under a hash.
  if (absl::Status synced = temporary.Sync(); !synced.ok()) {
    return StoreError(cache_path, synced);
  }
  auto rename_into_place = [&]() -> absl::Status {
    if (absl::Status renamed = temporary.RenameTo(cache_path); !renamed.ok()) {
      return StoreError(cache_path, renamed);
    }
    quorutils::SyncDirectory(dir);
    return absl::OkStatus();
  };
  if (steps.place) return steps.place(digests, rename_into_place);
  return rename_into_place();
}

absl::StatusOr<BodyDigests> DigestBody(quorutils::Reader& body) {
  BodyDigests digests;
  quorutils::MD5Digest md5;
  quorutils::SHA256Digest sha256;
  auto buffer = std::make_unique<char[]>(quorutils::kCopyChunk);
  for (;;) {
    absl::StatusOr<size_t> n = body.Read(buffer.get(), quorutils::kCopyChunk);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    md5.Update(buffer.get(), *n);
    sha256.Update(buffer.get(), *n);
    digests.size += static_cast<int64_t>(*n);
  }
  digests.md5 = md5.HexDigest();
  digests.sha256 = sha256.HexDigest();
  return digests;
}

absl::StatusOr<std::string> FileSHA256(const std::string& path) {
  absl::StatusOr<std::unique_ptr<quorutils::Reader>> file = quorutils::OpenFile(path);
  if (!file.ok()) return file.status();
  absl::StatusOr<BodyDigests> digests = DigestBody(**file);
  if (!digests.ok()) return digests.status();
  return digests->sha256;
}

void RemoveLeftoverDownloads(const std::string& cache_dir) {
  DIR* dir = opendir(cache_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(kTemporaryNamePrefix)) {
      // Relative to the directory, and never following a link: only the name goes.
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

absl::Status downloadExecutable(const std::string& url, const std::string& hash,
                                const std::string& cache_path, const quorutils::URLLimits& limits,
                                const StoreSteps& steps) {
  absl::Status fetched = quorutils::FetchFile(
      url, [&](quorutils::Reader& body) { return VerifyAndStore(body, hash, cache_path, steps); },
      limits);
  if (!fetched.ok()) return fetched;
  if (chmod(cache_path.c_str(), 0755) != 0) return PathError("chmod", cache_path, errno);
  return absl::OkStatus();
}

}  // namespace portal_v1

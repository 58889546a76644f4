// File and network utilities shared by the daemon and the generator, in five jobs; the
// heading of each below names the source file that implements it:
//   - descriptors: the one owner of an open file descriptor and the one way to write
//     whole buffers and log lines to one;
//   - streams: the Reader interface, over a local file or a text held in memory;
//   - downloads: an HTTP GET whose body is a stream, within limits (OpenURL);
//   - fetching and saving: taking a source from a URL or the local disk (FetchFile), and
//     saving a stream or a text to a file (SaveToFile);
//   - replacing a file whole: a temporary file beside it that takes its name only when
//     complete and on disk (TemporaryFile, ReplaceFile);
//   - paths: making sure a file's directory exists, testing that a file exists and
//     lexical path helpers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace quorutils {

// ---------------------------------------------------------------------------------------
// Descriptors (descriptors.cc).

// An open file descriptor, closed when the owner is destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, resuming after short writes and interruptions. Gives 0,
// or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Writes `line` and a line feed to `fd` in one write (continued only where the system
// wrote part of it), so that lines of concurrent tasks never mix. A line that cannot be
// written is dropped: a log has nowhere else to report it.
void WriteLine(int fd, std::string_view line);

// ---------------------------------------------------------------------------------------
// Streams (file.cc).

// A readable byte stream. Closing happens when the object is destroyed.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buffer`. Returns the count read; 0 means the end.
  virtual absl::StatusOr<size_t> Read(char* buffer, size_t size) = 0;
  // The whole stream's length when it is known before it is read (a response's
  // Content-Length, a text in memory), so that room for it can be made at once.
  virtual std::optional<int64_t> Length() const { return std::nullopt; }
};

// Streams are copied through a buffer of this size, so memory stays flat whatever the file
// size; the same size for libcurl's receive buffer (four times its default), which cuts the
// receives and writes of a large download by four. Larger buffers were slower: the copies
// between them then no longer stay in the processor's cache.
inline constexpr size_t kCopyChunk = 64 * 1024;

// Opens a local file for reading; errors read "open PATH: TEXT" and "read PATH: TEXT".
absl::StatusOr<std::unique_ptr<Reader>> OpenFile(const std::string& path);

// A Reader over a string held in memory (tests, generated text).
std::unique_ptr<Reader> StringReader(std::string content);

// ---------------------------------------------------------------------------------------
// Downloads (http_client.cc).

// Limits for one HTTP request and its body. Zero means no limit.
struct URLLimits {
  // The whole transfer, connection and body together.
  std::chrono::milliseconds total{0};
  // The transfer is cut off when it runs slower than `low_speed_bytes_per_second`
  // for `low_speed_time`.
  long low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_time{0};
  // The body's size: a larger Content-Length is refused before the body is read, and a
  // body without one is cut off when it passes the limit.
  int64_t max_bytes = 0;
  // Redirects are followed only within the first URL's origin (scheme, host and port); a
  // redirect anywhere else ends the transfer before it is followed, with an error that
  // names the target's origin and nothing of what answers there.
  bool same_origin_redirects = false;
};

// Which limit of URLLimits ended a transfer. Each fails with a message of its own that
// names the limit and its value, never with the transfer's plain error.
enum class URLLimit { kSize, kTotalTime, kLowSpeed };
// The limit that `status`, an error of OpenURL or of reading its body, stands for.
std::optional<URLLimit> ExceededLimit(const absl::Status& status);

// Sends an HTTP GET for `url`, following at most 10 redirects. A final status below 300
// gives the body as a stream; 300 or above fails with `OpenURL "URL" failed "404 Not Found"`.
// Proxies come from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy;
// a loopback host is never proxied.
absl::StatusOr<std::unique_ptr<Reader>> OpenURL(const std::string& url,
                                                const URLLimits& limits = {});

// ---------------------------------------------------------------------------------------
// Fetching and saving (file.cc).

using Consumer = std::function<absl::Status(Reader&)>;

// A source beginning with "http" is fetched with OpenURL, anything else is opened as a
// local file. The consumer is called once with the stream, which is closed afterwards.
absl::Status FetchFile(const std::string& source, const Consumer& consumer,
                       const URLLimits& limits = {});

// Makes the path's directory, then creates or truncates the file (mode 0666 less umask)
// and copies `source` into it in fixed-size chunks.
absl::Status SaveToFile(Reader& source, const std::string& path);
// The same for a text held in memory.
absl::Status SaveToFile(std::string_view content, const std::string& path);
// The same copy into a file already open as `fd`, which stays open: a file made under a
// name that others may change is written through the descriptor that made it, never
// opened again by name. `path` names the file in errors only.
absl::Status SaveToFile(Reader& source, int fd, std::string_view path);

// ---------------------------------------------------------------------------------------
// Replacing a file whole (file.cc).

// A file made under a temporary name in the directory of the file it will replace, so that
// readers see either the old file or the whole new one; removed unless renamed into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  // `name_pattern` ends in "XXXXXX" (mkostemp); the file is made with mode 0600.
  absl::Status Create(const std::string& dir, std::string_view name_pattern);
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  absl::Status Sync();
  absl::Status RenameTo(const std::string& target);

 private:
  UniqueFd fd_;
  std::string path_;
};

// Makes a rename in `dir` durable.
void SyncDirectory(const std::string& dir);

// Replaces `path` with `content` (mode `mode`), through a TemporaryFile in its directory
// and an fsync of the file and of the directory: a crash leaves the old file or the new.
absl::Status ReplaceFile(const std::string& path, std::string_view content, int mode);

// ---------------------------------------------------------------------------------------
// Paths (file.cc).

// Makes sure the directory part of `path` exists (mode 0755 less umask for new ones).
absl::Status EnsureBaseDir(const std::string& path);

// True when `path` (links followed) exists and is not a directory.
bool IsFileExist(const std::string& path);

// Lexical path helpers on "/" separators.
std::string CleanPath(std::string_view path);  // "" gives "."
std::string DirName(std::string_view path);    // cleaned directory part; no "/" gives "."

}  // namespace quorutils

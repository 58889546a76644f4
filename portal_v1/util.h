// Fetching an orbel's executable into the executable cache, in three jobs:
//   - the URL: joining the page's origin and the executable's path (urlJoin);
//   - the download: fetching the URL into the cache, where a file arrives only complete
//     and with the MD5 digest that the page named, its SHA-256 digest taken in the same
//     pass (downloadExecutable, and VerifyAndStore, its verifying step; DigestBody and
//     FileSHA256 for bodies and files that are not stored);
//   - clean-up: removing the temporary files that a daemon killed mid-download left in
//     the cache (RemoveLeftoverDownloads).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "quorutils/file.h"

namespace portal_v1 {

// ---------------------------------------------------------------------------------------
// The URL.

// Joins `base` and `path` with exactly one "/": trailing "/" of the base and leading "/"
// of the path are dropped first. An empty path gives the base followed by "/".
std::string urlJoin(std::string_view base, std::string_view path);

// ---------------------------------------------------------------------------------------
// The download.

// What one pass over a body found.
struct BodyDigests {
  std::string md5;
  std::string sha256;
  int64_t size = 0;
};

// The executable cache's say in a download. Unset members keep the plain behaviour.
struct StoreSteps {
  // Called with the count of bytes read so far before they are written (first with the
  // body's whole length, when it is known); an error ends the download with it (a cache
  // that cannot make room).
  std::function<absl::Status(int64_t bytes)> admit;
  // Called once the body is complete, matches and is on disk under a temporary name:
  // `rename_into_place` gives it the cache path (and makes that durable). Not calling it
  // leaves the body to be removed; an error fails the download with it.
  std::function<absl::Status(const BodyDigests& digests,
                             const std::function<absl::Status()>& rename_into_place)>
      place;
};

// Downloads `url` into `cache_path`, a file of the executable cache, and sets its mode to
// 0755. The body streams once through an MD5 digest into a temporary file beside
// `cache_path`; only a body whose digest is `hash` is renamed into place, so the cache
// path never holds a partial or unverified file. Blocks until the transfer ends or
// `limits` cut it off; a cut-off download fails with the limit's own error, never with a
// digest mismatch.
absl::Status downloadExecutable(const std::string& url, const std::string& hash,
                                const std::string& cache_path, const quorutils::URLLimits& limits,
                                const StoreSteps& steps = {});

// The verifying step of a download, applied to the response body: copies `body` into a
// temporary file in the directory of `cache_path` while digesting it, and renames the file
// to `cache_path` when the digest equals `hash`. On any failure the temporary file is
// removed.
absl::Status VerifyAndStore(quorutils::Reader& body, const std::string& hash,
                            const std::string& cache_path, const StoreSteps& steps = {});

// Reads `body` to its end through both digests, storing nothing.
absl::StatusOr<BodyDigests> DigestBody(quorutils::Reader& body);

// The SHA-256 digest of the file at `path`, read now.
absl::StatusOr<std::string> FileSHA256(const std::string& path);

// The error of a body whose MD5 digest is not the one the page named.
absl::Status HashMismatch(const std::string& computed, const std::string& required);

// ---------------------------------------------------------------------------------------
// Clean-up.

// Removes the temporary files of downloads in progress (".download-*") from `cache_dir`,
// and nothing else; a missing directory is fine.
void RemoveLeftoverDownloads(const std::string& cache_dir);

}  // namespace portal_v1

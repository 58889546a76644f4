// The administrator's deny list: MD5 digests of orbels that this machine must never
// download or start again. It lives in a file of its own (one digest a line, readable by
// everyone), so that it outlives the daemon, and is changed only through the control
// socket by root (orbelctl deny / allow).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace portal_v1 {

inline constexpr char kDenyFileVariable[] = "QUOR_ORBEL_DENY_FILE";
inline constexpr char kDefaultDenyFile[] = "/var/lib/orbel/denied";

class DenyList {
 public:
  // An empty list that is never saved (tests, and a daemon without a file).
  DenyList() = default;
  // Reads `path`; a missing file is an empty list, and an empty path one kept in memory. Any line
  // that is not an MD5 digest fails the load: a deny list only partly understood would let through
  // what it names.
  static absl::StatusOr<std::unique_ptr<DenyList>> Load(std::string path);

  // True when `hash` (any letter case) is denied.
  bool Denied(std::string_view hash) const;
  // The error a registration or a launch of a denied `hash` ends with, or OK.
  absl::Status Check(std::string_view hash) const;
  // Adds or removes one digest and saves the file (whole, by rename) before returning;
  // the list is unchanged when saving fails. False when there was nothing to change.
  absl::StatusOr<bool> Deny(std::string_view hash);
  absl::StatusOr<bool> Allow(std::string_view hash);
  std::vector<std::string> Digests() const;
  const std::string& path() const { return path_; }

 private:
  absl::Status SaveLocked(const std::set<std::string>& digests) const;

  std::string path_;
  mutable std::mutex mu_;
  std::set<std::string> digests_;  // lower case; guarded by mu_
};

}  // namespace portal_v1

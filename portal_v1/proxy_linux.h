// The executable cache's names, in two jobs:
//   - hashes: the check that a hash may become part of a path at all, and the one error
//     for one that may not (IsValidHash, InvalidHashValue);
//   - paths: where the cache keeps the executable of a hash (whereToSaveOrbelProxy).
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace portal_v1 {

// ---------------------------------------------------------------------------------------
// Hashes.

// True when `hash` is exactly 32 hexadecimal digits (either letter case).
bool IsValidHash(std::string_view hash);

// The one "Invalid Hash Value" error of the daemon, made once and shared by the launcher
// and the executable cache.
const absl::Status& InvalidHashValue();

// ---------------------------------------------------------------------------------------
// Paths.

// The cache path of the executable named by `hash`: `cache_dir`, one "/", the hash. The
// daemon's one path rule, for the registrations that fill the cache, the cache that keeps
// and lists it, and the launcher that runs from it; a function of its own, as it needs
// nothing of the service but the cache directory setting. Callers check the hash with
// IsValidHash first.
std::string whereToSaveOrbelProxy(const std::string& cache_dir, const std::string& hash);

}  // namespace portal_v1

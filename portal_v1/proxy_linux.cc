// Checking hashes and making the executable cache's paths; proxy_linux.h lists the jobs.
#include "portal_v1/proxy_linux.h"

#include "absl/strings/ascii.h"

namespace portal_v1 {

bool IsValidHash(std::string_view hash) {
  if (hash.size() != 32) return false;
  for (char c : hash) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

const absl::Status& InvalidHashValue() {
  static const absl::Status* const kInvalidHashValue =
      new absl::Status(absl::UnknownError("Invalid Hash Value"));
  return *kInvalidHashValue;
}

std::string whereToSaveOrbelProxy(const std::string& cache_dir, const std::string& hash) {
  std::string path = cache_dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  return path + hash;
}

}  // namespace portal_v1

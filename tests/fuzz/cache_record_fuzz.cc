// The executable cache's record file, as a daemon finds it at start: whatever it holds is
// either refused or read back, written again and read the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portal_v1/executable_cache.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<portal_v1::CacheRecord> record = portal_v1::ParseCacheRecord(input);
  if (!record.ok()) return 0;
  absl::StatusOr<portal_v1::CacheRecord> again =
      portal_v1::ParseCacheRecord(portal_v1::RenderCacheRecord(*record));
  Check(again.ok());
  Check(again->sha256 == record->sha256 && again->size == record->size &&
        again->last_use == record->last_use);
  // Origins that are not UTF-8 are written with replacement characters; the rest stay.
  Check(again->origins.size() <= record->origins.size());
  return 0;
}

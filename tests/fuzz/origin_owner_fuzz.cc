// A page's Origin as the daemon reads it to find whose server it is: any bytes at all. What
// names a loopback address and a port must be a page that the default allow-list admits
// only as a page of this machine, on a port that exists.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "grpcweb/cors.h"
#include "portal_v1/origin_owner.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view origin(reinterpret_cast<const char*>(data), size);
  std::optional<portal_v1::LocalOrigin> local = portal_v1::ParseLocalOrigin(origin);
  if (!local) return 0;
  static const grpcweb::OriginPolicy policy = grpcweb::OriginPolicy::FromSetting(nullptr);
  Check(policy.AllowsOnlyAsLocalPage(origin));
  Check(local->port != 0);
  Check(local->addresses.size() == 1 || local->addresses.size() == 2);
  return 0;
}

// Header fields as nghttp2 takes them, for the tests' own HTTP/2 servers. The views point
// into `fields`, which must outlive the call that takes them (nghttp2 copies them).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orbel_test {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

inline std::vector<nghttp2_nv> NghttpFields(const H2Fields& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace orbel_test

// Local pages and the addresses and port whose listener says whose page each is.
#include "portal_v1/origin_owner.h"

#include "gtest/gtest.h"

namespace {

using portal_v1::LocalOrigin;
using portal_v1::ParseLocalOrigin;

struct OriginCase {
  const char* origin;
  size_t addresses;  // 0: no local page
  uint16_t port;
};

TEST(ParseLocalOrigin, NamesTheLoopbackAddressesAndThePort) {
  for (const OriginCase& c : {
           OriginCase{"http://127.0.0.1:8080", 1, 8080},
           OriginCase{"https://localhost", 2, 443},
           OriginCase{"http://localhost", 2, 80},
           OriginCase{"http://[::1]:1", 1, 1},
           OriginCase{"http://[::1]", 1, 80},
           OriginCase{"http://localhost:0", 0, 0},
           OriginCase{"http://localhost:65536", 0, 0},
           OriginCase{"http://localhost:8x", 0, 0},
           OriginCase{"http://localhost:", 0, 0},
           // A default port written out: no origin a browser sends, and the allow-list's
           // own reading refuses it.
           OriginCase{"http://localhost:80", 0, 0},
           OriginCase{"https://127.0.0.1:443", 0, 0},
           OriginCase{"http://127.0.0.2:80", 0, 0},
           OriginCase{"ftp://localhost", 0, 0},
           OriginCase{"null", 0, 0},
       }) {
    std::optional<LocalOrigin> local = ParseLocalOrigin(c.origin);
    if (c.addresses == 0) {
      EXPECT_FALSE(local.has_value()) << c.origin;
      continue;
    }
    ASSERT_TRUE(local.has_value()) << c.origin;
    EXPECT_EQ(local->addresses.size(), c.addresses) << c.origin;
    EXPECT_EQ(local->port, c.port) << c.origin;
  }
}

}  // namespace

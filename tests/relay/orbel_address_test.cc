#include "relay/orbel_address.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace relay {
namespace {

TEST(ParseOrbelAddressTest, Table) {
  struct Case {
    const char* address;
    std::optional<std::string> endpoint;  // none: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"10.1.2.3:443", "10.1.2.3:443"},
      {"", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":80", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:99999999999", std::nullopt},
      {"127.0.0.1:-5", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"localhost:80", std::nullopt},
      {"127.0.0.256:80", std::nullopt},
      {"127.1:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]:80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    absl::StatusOr<boost::asio::ip::tcp::endpoint> parsed = ParseOrbelAddress(c.address);
    if (!c.endpoint) {
      EXPECT_EQ(parsed.status(), absl::InvalidArgumentError(
                                     std::string("not an IPv4 address and port: ") + c.address));
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->address().to_string() + ":" + std::to_string(parsed->port()), *c.endpoint);
  }
}

}  // namespace
}  // namespace relay

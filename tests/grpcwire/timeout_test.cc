#include "grpcwire/timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace grpcwire {
namespace {

using namespace std::chrono_literals;

// grpc-timeout as the orbel reads it: nanoseconds, or nullopt when malformed.
std::optional<__int128> ParseTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  __int128 unit;
  switch (value.back()) {
    case 'H':
      unit = 3600'000'000'000;
      break;
    case 'M':
      unit = 60'000'000'000;
      break;
    case 'S':
      unit = 1'000'000'000;
      break;
    case 'm':
      unit = 1'000'000;
      break;
    case 'u':
      unit = 1'000;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  __int128 digits = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    digits = digits * 10 + (c - '0');
  }
  return digits * unit;
}

__int128 UnitOf(std::string_view value) {
  return *ParseTimeout(std::string(1, '1') + value.back());
}

TEST(GrpcTimeoutValue, FitsEightDigitsAndNeverShortens) {
  const std::chrono::nanoseconds cases[] = {
      1ns,      999ns, 99'999'999ns, 100'000'000ns, 1500ms,
      1s + 1ns, 59s,   1h + 1ns,     100000h,       std::chrono::nanoseconds::max(),
  };
  for (std::chrono::nanoseconds timeout : cases) {
    std::string value = GrpcTimeoutValue(timeout);
    std::optional<__int128> parsed = ParseTimeout(value);
    ASSERT_TRUE(parsed.has_value()) << value << " for " << timeout.count() << "ns";
    EXPECT_GE(*parsed, static_cast<__int128>(timeout.count())) << value;
    // Rounded up by less than one of the chosen unit.
    EXPECT_LT(*parsed - timeout.count(), UnitOf(value)) << value;
  }
  EXPECT_EQ(GrpcTimeoutValue(1ns), "1n");
  EXPECT_EQ(ParseTimeout(GrpcTimeoutValue(1500ms)), 1'500'000'000);
  EXPECT_GT(ParseTimeout(GrpcTimeoutValue(1s + 1ns)), 1'000'000'000);
}

TEST(GrpcTimeoutValue, NoTimeLeftMeansAlreadyExpired) {
  for (std::chrono::nanoseconds timeout : {0ns, -1ns, std::chrono::nanoseconds(-5s)}) {
    std::string value = GrpcTimeoutValue(timeout);
    std::optional<__int128> parsed = ParseTimeout(value);
    ASSERT_TRUE(parsed.has_value()) << value;
    EXPECT_LE(*parsed, UnitOf(value)) << value;
    EXPECT_LE(*parsed, 1'000'000) << value;  // at most a millisecond
  }
}

TEST(ParseGrpcTimeout, ReadsWhatItWrites) {
  const std::chrono::nanoseconds cases[] = {1ns, 7us, 1500ms, 59s, 3min, 2h};
  for (std::chrono::nanoseconds timeout : cases) {
    absl::StatusOr<std::chrono::nanoseconds> parsed = ParseGrpcTimeout(GrpcTimeoutValue(timeout));
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(*parsed, timeout);
  }
  EXPECT_EQ(ParseGrpcTimeout("99999999H").value(), std::chrono::nanoseconds::max());
  EXPECT_EQ(ParseGrpcTimeout("1s").status().message(), "malformed grpc-timeout: \"1s\"");
}

}  // namespace
}  // namespace grpcwire

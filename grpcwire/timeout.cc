#include "grpcwire/timeout.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

namespace grpcwire {

absl::StatusOr<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text) {
  auto malformed = [&] {
    return absl::InvalidArgumentError("malformed grpc-timeout: " + quorutils::Quote(text));
  };
  if (text.size() < 2 || text.size() > 9) return malformed();
  int64_t unit_ns = 0;
  switch (text.back()) {
    case 'H':
      unit_ns = int64_t{3600} * 1000000000;
      break;
    case 'M':
      unit_ns = int64_t{60} * 1000000000;
      break;
    case 'S':
      unit_ns = 1000000000;
      break;
    case 'm':
      unit_ns = 1000000;
      break;
    case 'u':
      unit_ns = 1000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return malformed();
  }
  int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return malformed();
    value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<int64_t>::max() / unit_ns) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(value * unit_ns);
}

std::string GrpcTimeoutValue(std::chrono::nanoseconds timeout) {
  constexpr int64_t kMaxValue = 99'999'999;  // eight digits
  struct Unit {
    int64_t nanoseconds;
    char letter;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1'000, 'u'},
                                    {1'000'000, 'm'},
                                    {1'000'000'000, 'S'},
                                    {60'000'000'000, 'M'},
                                    {3'600'000'000'000, 'H'}};
  int64_t ns = std::max<int64_t>(timeout.count(), 1);
  for (const Unit& unit : kUnits) {
    int64_t value = ns / unit.nanoseconds + (ns % unit.nanoseconds != 0 ? 1 : 0);
    if (value <= kMaxValue) return std::to_string(value) + unit.letter;
  }
  return absl::StrCat(kMaxValue, "H");
}

}  // namespace grpcwire

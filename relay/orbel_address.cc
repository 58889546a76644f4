#include "relay/orbel_address.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace relay {

absl::StatusOr<boost::asio::ip::tcp::endpoint> ParseOrbelAddress(std::string_view address) {
  auto invalid = [address] {
    return absl::InvalidArgumentError(
        absl::StrCat("not an IPv4 address and port: ", std::string(address)));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = address.substr(0, colon);
  std::string_view digits = address.substr(colon + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), absl::ascii_isdigit)) {
    return invalid();
  }
  unsigned port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return invalid();
  }
  boost::system::error_code ec;
  boost::asio::ip::address_v4 ip = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return invalid();
  return boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace relay

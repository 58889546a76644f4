// The address an orbel serves on, as the daemon hands it out ("127.0.0.1:PORT"), read in
// one place for everything in the relay that connects there: the readiness wait and the
// link's connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "absl/status/statusor.h"

namespace relay {

// The endpoint of "A.B.C.D:PORT": an IPv4 address in dotted-quad form and a decimal port
// from 1 to 65535, nothing else (no host name, no sign, no space). Otherwise an
// INVALID_ARGUMENT error naming the address.
absl::StatusOr<boost::asio::ip::tcp::endpoint> ParseOrbelAddress(std::string_view address);

}  // namespace relay

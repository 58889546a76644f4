// Whose page a page of this machine is. Any local user can serve a page on a loopback
// port, and a page that registers and calls an orbel runs code as whoever's browser opens
// it; so a page that only the default allow-list admits (http or https on 127.0.0.1,
// localhost or [::1]) is served only when the server listening at its origin's port belongs
// to the calling user or to root. Origins named in QUOR_ORBEL_ALLOWED_ORIGINS, and every
// origin under "*", pass as the setting says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "grpcweb/cors.h"
#include "grpcwire/call.h"
#include "portal_v1/netstat_linux.h"

namespace portal_v1 {

// The loopback addresses a local page's host stands for (both for "localhost") and its
// port (80 or 443 when it names none); none when `origin` is no such page.
struct LocalOrigin {
  std::vector<IPAddress> addresses;
  uint16_t port = 0;
};
std::optional<LocalOrigin> ParseLocalOrigin(std::string_view origin);

// OK when `origin` is not a page that only the default list allows, or when every socket
// listening at its port on its host's addresses (at least one) belongs to `caller` or to
// root; otherwise PERMISSION_DENIED naming the origin, the port's owner and the setting
// that would allow it.
absl::Status CheckLocalPageOwner(const grpcweb::OriginPolicy& policy, const std::string& origin,
                                 uint32_t caller);

// The same for the page (request metadata "origin") of one call; calls without an origin
// come from local programs and pass. `listener_address` is the front door's own address.
// A refusal is written to standard error.
absl::Status CheckCallingPage(const grpcweb::OriginPolicy& policy,
                              const std::string& listener_address, grpcwire::ServerCall& call);

}  // namespace portal_v1

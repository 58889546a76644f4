#include "portal_v1/origin_owner.h"

#include <unistd.h>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "grpcweb/cors.h"
#include "portal_v1/appmeta.h"
#include "portal_v1/log.h"
#include "quorutils/other.h"

namespace portal_v1 {
namespace {

IPAddress Ipv6Loopback() {
  IPAddress ip{};
  ip[15] = 1;
  return ip;
}

}  // namespace

std::optional<LocalOrigin> ParseLocalOrigin(std::string_view origin) {
  // Only what the allow-list itself takes for an origin: a default port written out, say,
  // is no origin a browser sends, and no page of this machine either.
  if (!grpcweb::ParseOrigin(origin).ok()) return std::nullopt;
  LocalOrigin local;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
    local.port = 80;
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
    local.port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && !rest.ends_with("]")) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host == "127.0.0.1") {
    local.addresses = {IPv4Loopback()};
  } else if (host == "[::1]") {
    local.addresses = {Ipv6Loopback()};
  } else if (host == "localhost") {
    local.addresses = {IPv4Loopback(), Ipv6Loopback()};
  } else {
    return std::nullopt;
  }
  if (port) {
    uint32_t number = 0;
    if (port->empty() || port->size() > 5 ||
        port->find_first_not_of("0123456789") != std::string_view::npos ||
        !absl::SimpleAtoi(absl::string_view(port->data(), port->size()), &number) || number == 0 ||
        number > 65535) {
      return std::nullopt;
    }
    local.port = static_cast<uint16_t>(number);
  }
  return local;
}

absl::Status CheckLocalPageOwner(const grpcweb::OriginPolicy& policy, const std::string& origin,
                                 uint32_t caller) {
  if (!policy.AllowsOnlyAsLocalPage(origin)) return absl::OkStatus();
  std::optional<LocalOrigin> local = ParseLocalOrigin(origin);
  auto refused = [&](const std::string& owner) {
    return absl::PermissionDeniedError(absl::StrFormat(
        "origin %s is a page of this machine served by %s, not by the calling user %d or "
        "root; only QUOR_ORBEL_ALLOWED_ORIGINS naming it would allow it",
        quorutils::Quote(origin), owner, caller));
  };
  if (!local) return refused("no server the daemon can find");
  bool found = false;
  for (const IPAddress& address : local->addresses) {
    absl::StatusOr<std::optional<ListeningSocket>> listener = FindListener(address, local->port);
    if (!listener.ok()) {
      return absl::PermissionDeniedError(absl::StrFormat(
          "origin %s: can't tell who serves port %d (%s); QUOR_ORBEL_ALLOWED_ORIGINS naming it "
          "would allow it",
          quorutils::Quote(origin), local->port, listener.status().message()));
    }
    if (!*listener) continue;
    found = true;
    uint32_t owner = (*listener)->uid;
    if (owner != caller && owner != 0) {
      return refused(absl::StrFormat("user %d (the listener on port %d)", owner, local->port));
    }
  }
  if (!found) return refused(absl::StrFormat("nothing listening on port %d", local->port));
  return absl::OkStatus();
}

absl::Status CheckCallingPage(const grpcweb::OriginPolicy& policy,
                              const std::string& listener_address, grpcwire::ServerCall& call) {
  const std::string* origin = FirstValue(call.metadata(), "origin");
  if (origin == nullptr || !policy.AllowsOnlyAsLocalPage(*origin)) return absl::OkStatus();
  const std::string& listener = listener_address.empty() ? call.local_address() : listener_address;
  absl::StatusOr<uint32_t> caller = CallerUID(listener, call.metadata(), &call.connection_memo());
  if (!caller.ok()) return caller.status();
  absl::Status owned = CheckLocalPageOwner(policy, *origin, *caller);
  if (!owned.ok()) WriteLine(STDERR_FILENO, absl::StrCat("OrbelProxy: refused: ", owned.message()));
  return owned;
}

}  // namespace portal_v1

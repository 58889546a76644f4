// CORS for gRPC-Web: what a page's origin is (ParseOrigin), which page origins may use the
// front door at all (OriginPolicy), and,
// as pure functions, the answer to a pre-flight and the headers of an actual request, for a
// front door that allows every header, the methods GET, POST and HEAD, and credentials,
// and that lets browsers cache a pre-flight for ten minutes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcwire/metadata.h"

namespace grpcweb {

// An origin as a browser writes it in an Origin header (RFC 6454 section 6.2): "http" or
// "https", "://", a host in lower case (a name, an IPv4 address or a bracketed IPv6
// address) and a port only when it is not the scheme's default.
struct Origin {
  std::string scheme;
  std::string host;  // "[::1]" keeps its brackets
  int port = 0;      // the scheme's default when the origin names none
  // The host is 127.0.0.1 (any of 127/8), localhost or [::1].
  bool IsLoopback() const;
};

// The origin `text` names, or INVALID_ARGUMENT saying in a sentence why a browser never
// sends it (a path, a default port written out, upper case, another scheme...), so that an
// allow-list entry that could never match is caught where it is written.
absl::StatusOr<Origin> ParseOrigin(std::string_view text);

// Which page origins may use the front door. Requests without an Origin header come from
// local programs and always pass.
class OriginPolicy {
 public:
  // From the comma-separated list of exact origins (scheme://host[:port]) in `setting`,
  // or "*" for every origin. Unset (nullptr) or empty: pages served from this machine
  // only, http or https on 127.0.0.1, localhost or [::1], any port.
  static OriginPolicy FromSetting(const char* setting);
  static OriginPolicy AllowAll();
  bool Allows(std::string_view origin) const;
  // True when `origin` passes only as a page of this machine under the default list (no
  // setting given): whose page it is must then be asked of the socket table.
  bool AllowsOnlyAsLocalPage(std::string_view origin) const;
  bool allows_all() const { return allow_all_; }
  // The entries of the setting, as written ("*" included); empty for the default.
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  bool allow_all_ = false;
  bool local_pages_ = false;
  std::vector<std::string> origins_;
};

// How long a browser may cache a pre-flight answer, in seconds.
inline constexpr int kCorsMaxAgeSeconds = 600;

// Access-Control-Request-Headers as an Access-Control-Allow-Headers value: names split at
// commas and spaces, cut to letters, digits, "-" and "_", capitalised after "-" and "_",
// joined by ", ". Empty when no name remains.
std::string AllowedHeaderNames(std::string_view request_headers);

// The headers of a pre-flight answer (status 200, empty body). `origin` is absent when the
// request has none or when its origin is refused: then only the Vary values are set.
grpcwire::Fields PreflightHeaders(std::optional<std::string_view> origin,
                                  std::string_view request_method,
                                  std::string_view request_headers);

// The CORS headers of an actual request's answer.
grpcwire::Fields ActualRequestCorsHeaders(std::optional<std::string_view> origin,
                                          std::string_view method);

}  // namespace grpcweb

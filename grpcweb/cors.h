// CORS for gRPC-Web: which page origins may use the front door at all (OriginPolicy), and,
// as pure functions, the answer to a pre-flight and the headers of an actual request, for a
// front door that allows every header, the methods GET, POST and HEAD, and credentials,
// and that lets browsers cache a pre-flight for ten minutes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpcweb {

using HeaderFieldList = std::vector<std::pair<std::string, std::string>>;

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
HeaderFieldList PreflightHeaders(std::optional<std::string_view> origin,
                                 std::string_view request_method, std::string_view request_headers);

// The CORS headers of an actual request's answer.
HeaderFieldList ActualRequestCorsHeaders(std::optional<std::string_view> origin,
                                         std::string_view method);

}  // namespace grpcweb

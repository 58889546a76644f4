// CORS for gRPC-Web: the answer to a pre-flight and the headers of an actual request,
// for a front door that allows every header, the methods GET, POST and HEAD, and
// credentials, and that lets browsers cache a pre-flight for ten minutes. Pure functions;
// which origins are allowed at all is OriginPolicy's business (grpcweb/server.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpcweb {

using HeaderFieldList = std::vector<std::pair<std::string, std::string>>;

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

// The one list of sites that orbel-sites keeps, and the files it keeps in step with it: the
// daemon's allow-list in a systemd drop-in of the service (which also records what the
// command put into files it shares with others), and each browser's policy that lets a
// site's pages reach this device's loopback addresses. Pure functions over texts; main.cc
// reads and writes the files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcweb/cors.h"

namespace sites {

// The service's drop-in: systemd reads it with the unit, and the daemon reads its
// environment only when it starts.
inline constexpr char kDropInPath[] = "/etc/systemd/system/orbel-portal.service.d/orbel-sites.conf";
inline constexpr char kOriginsVariable[] = "QUOR_ORBEL_ALLOWED_ORIGINS";

// A browser's policy file: Chromium and Google Chrome read every *.json file of their
// "managed" folder, so each gets a file of this command's own; Firefox reads one file for
// all its policies, which the command shares with the administrator.
struct PolicyFile {
  const char* browser;  // as `list` names it
  const char* path;
  bool shared;
};
inline constexpr PolicyFile kChromiumPolicy = {
    "Chromium", "/etc/chromium/policies/managed/orbel-sites.json", false};
inline constexpr PolicyFile kChromePolicy = {
    "Google Chrome", "/etc/opt/chrome/policies/managed/orbel-sites.json", false};
inline constexpr PolicyFile kFirefoxPolicy = {"Firefox", "/etc/firefox/policies/policies.json",
                                              true};

// Chromium's (and Chrome's) policy: URL patterns whose pages may reach loopback addresses.
inline constexpr char kChromiumPolicyName[] = "LoopbackNetworkAllowedForUrls";
// Firefox's: host names its local network gate lets through (no scheme, no port).
inline constexpr char kFirefoxPolicyName[] = "LocalNetworkAccess";
inline constexpr char kFirefoxListName[] = "SkipDomains";

// What the drop-in holds: the origins, as the daemon reads them, and what this command
// added to Firefox's shared file (so that `remove` takes out only that).
struct SiteList {
  std::vector<std::string> origins;
  std::vector<std::string> firefox_added;  // SkipDomains entries
  bool firefox_file_created = false;       // the command made policies.json
};

// The drop-in's text, read back; an empty text is an empty list.
SiteList ParseDropIn(std::string_view text);
// The drop-in for `list`; empty when no origin is left (the file is then removed).
std::string DropInText(const SiteList& list);

// The origin `text` names if the daemon would serve its pages and the browsers could let
// them through: not "*" (every site is not a site), an origin as a browser sends it, and
// https unless the host is this machine's, or `force` (a browser told to treat the site as
// secure). Otherwise INVALID_ARGUMENT with a sentence saying why.
absl::StatusOr<grpcweb::Origin> CheckSite(std::string_view text, bool force);

// Chromium's pattern for exactly one origin: "scheme://host:port".
std::string ChromiumPattern(std::string_view origin);
// Firefox's entry for an origin: its host.
std::string FirefoxEntry(std::string_view origin);

// The new text of a browser's policy file that now holds `text` (nullopt: no file) so that
// it allows the sites of `wanted`; every other policy and entry in it is kept. For a file
// of the command's own, its list is `wanted`'s patterns; for Firefox's shared file,
// entries the command added and no longer wants go, missing ones are added and recorded in
// `list`. nullopt: remove the file (it holds nothing and the command made it).
// INVALID_ARGUMENT when the file is not JSON of the expected shape.
absl::StatusOr<std::optional<std::string>> PolicyText(const PolicyFile& file,
                                                      const std::optional<std::string>& text,
                                                      SiteList& list);

// Whether the policy file's text lets `origin`'s pages through.
bool PolicyAllows(const PolicyFile& file, const std::optional<std::string>& text,
                  std::string_view origin);

// Whether a drop-in or unit text sets the daemon's allow-list (another file than ours
// doing so competes with it).
bool SetsOrigins(std::string_view text);

}  // namespace sites

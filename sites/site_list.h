// The one list of sites that orbel-sites keeps, and the files it keeps in step with it: the
// daemon's allow-list in a systemd drop-in of the service (which also records what the
// command put into files it shares with others), and each browser's policy that lets a
// site's pages reach this device's loopback addresses. Pure functions over texts; main.cc
// reads and writes the files.
#pragma once

#include <map>
#include <optional>
#include <set>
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

// What the drop-in holds: the origins, as the daemon reads them, and, per file the command
// shares with others, the entries it added there and whether it made the file (so that
// `remove` takes out only that).
struct SiteList {
  std::vector<std::string> origins;
  std::map<std::string, std::vector<std::string>> added;  // file -> entries
  std::set<std::string> created;                          // files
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

// The entries `file`'s browser gets for the list's origins (Chromium patterns or Firefox
// hosts), each once; an origin that does not parse (a hand-edited drop-in) gets none.
std::vector<std::string> WantedEntries(const PolicyFile& file, const SiteList& list);

// The new text of the command's own file (Chromium's or Chrome's) that now holds `text`
// (nullopt: no file), with the browser's list set to `wanted` and every other key kept;
// nullopt: remove the file, nothing is left in it.
absl::StatusOr<std::optional<std::string>> OwnPolicyText(const PolicyFile& file,
                                                         const std::optional<std::string>& text,
                                                         const std::vector<std::string>& wanted);

// The new text of a file shared with the administrator, at `path`: Firefox's policies.json,
// or another file of Chromium's folder that sets the policy (Chromium takes a policy from
// one file only, so the command's entries join that one). Entries the command added (as
// `list` records) and no longer wants go, missing ones are added and recorded; every other
// policy and entry stays. nullopt: remove the file (the command made it and it holds
// nothing now).
absl::StatusOr<std::optional<std::string>> SharedPolicyText(const PolicyFile& file,
                                                            const std::string& path,
                                                            const std::optional<std::string>& text,
                                                            const std::vector<std::string>& wanted,
                                                            SiteList& list);

// Whether `text` (a policy file's) sets the browser's list at all, and whether that list
// holds `entry`. Either is false for a text that is not JSON of the expected shape.
bool SetsPolicy(const PolicyFile& file, std::string_view text);
bool PolicyHolds(const PolicyFile& file, std::string_view text, std::string_view entry);

// Whether a drop-in or unit text sets the daemon's allow-list (another file than ours
// doing so competes with it).
bool SetsOrigins(std::string_view text);

}  // namespace sites

#include "sites/site_list.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "nlohmann/json.hpp"

namespace sites {
namespace {

// Kept in the order the administrator wrote the keys.
using Json = nlohmann::ordered_json;

constexpr char kEnvironmentPrefix[] = "Environment=QUOR_ORBEL_ALLOWED_ORIGINS=";
constexpr char kAddedPrefix[] = "# orbel-sites added to ";
constexpr char kCreatedPrefix[] = "# orbel-sites created ";

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

absl::StatusOr<Json> ParsePolicy(const std::string& path, const std::optional<std::string>& text) {
  if (!text) return Json::object();
  Json json = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return absl::InvalidArgumentError(absl::StrCat(path, " is not a JSON object: left as it is"));
  }
  return json;
}

// The list at `key` of `object`, made when missing; INVALID_ARGUMENT when it is there but
// not a list of texts.
absl::StatusOr<Json*> TextList(const std::string& path, Json& object, const char* key) {
  if (!object.contains(key)) object[key] = Json::array();
  Json& list = object[key];
  bool texts = list.is_array() && std::all_of(list.begin(), list.end(),
                                              [](const Json& entry) { return entry.is_string(); });
  if (!texts) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": ", key, " is not a list of texts: left as it is"));
  }
  return &list;
}

std::vector<std::string> Texts(const Json& list) {
  std::vector<std::string> texts;
  for (const Json& entry : list) texts.push_back(entry.get<std::string>());
  return texts;
}

// The object at `key` of `parent`, made when missing; INVALID_ARGUMENT when it is there but
// not an object.
absl::StatusOr<Json*> Object(const std::string& path, Json& parent, const char* key) {
  if (!parent.contains(key)) parent[key] = Json::object();
  if (!parent[key].is_object()) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": ", key, " is not an object: left as it is"));
  }
  return &parent[key];
}

// Never throws: a text that is not UTF-8 is written with replacement characters.
std::string Dump(const Json& json) {
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// What a browser's list gets for each origin of the list; an entry that is not an origin
// (a hand-edited drop-in) gets nothing.
std::vector<std::string> Entries(const SiteList& list,
                                 std::string (*entry)(std::string_view origin)) {
  std::vector<std::string> entries;
  for (const std::string& origin : list.origins) {
    if (!grpcweb::ParseOrigin(origin).ok()) continue;
    std::string value = entry(origin);
    if (!Contains(entries, value)) entries.push_back(std::move(value));
  }
  return entries;
}

}  // namespace

SiteList ParseDropIn(std::string_view text) {
  SiteList list;
  for (absl::string_view line : absl::StrSplit(absl::string_view(text.data(), text.size()), '\n')) {
    if (absl::ConsumePrefix(&line, kEnvironmentPrefix)) {
      // The daemon's own reading of the setting.
      std::string value(line);
      list.origins = grpcweb::OriginPolicy::FromSetting(value.c_str()).origins();
    } else if (absl::ConsumePrefix(&line, kAddedPrefix)) {
      // "FILE: ENTRY ENTRY..."
      size_t colon = line.find(": ");
      if (colon == absl::string_view::npos) continue;
      std::vector<std::string>& entries = list.added[std::string(line.substr(0, colon))];
      for (absl::string_view entry :
           absl::StrSplit(line.substr(colon + 2), ' ', absl::SkipEmpty())) {
        entries.emplace_back(entry);
      }
    } else if (absl::ConsumePrefix(&line, kCreatedPrefix)) {
      list.created.emplace(line);
    }
  }
  return list;
}

std::string DropInText(const SiteList& list) {
  if (list.origins.empty()) return "";
  std::string text =
      "# Written by orbel-sites: the sites whose pages may use the daemon, kept in step with\n"
      "# the browsers' policies. Change it with \"orbel-sites add|remove ORIGIN\"; the daemon\n"
      "# takes it up when it starts: systemctl daemon-reload && systemctl restart "
      "orbel-portal\n";
  for (const auto& [path, entries] : list.added) {
    if (!entries.empty()) {
      absl::StrAppend(&text, kAddedPrefix, path, ": ", absl::StrJoin(entries, " "), "\n");
    }
  }
  for (const std::string& path : list.created) absl::StrAppend(&text, kCreatedPrefix, path, "\n");
  absl::StrAppend(&text, "[Service]\n", kEnvironmentPrefix, absl::StrJoin(list.origins, ","), "\n");
  return text;
}

absl::StatusOr<grpcweb::Origin> CheckSite(std::string_view text, bool force) {
  if (text == "*") {
    return absl::InvalidArgumentError(
        "\"*\" would let every site's pages use the daemon and reach this device: name each "
        "site's origin instead");
  }
  absl::StatusOr<grpcweb::Origin> origin = grpcweb::ParseOrigin(text);
  if (!origin.ok()) return origin.status();
  if (origin->scheme == "http" && !origin->IsLoopback() && !force) {
    return absl::InvalidArgumentError(absl::StrCat(
        std::string(text),
        " is a plain http page of a site elsewhere: browsers let only secure (https) pages of "
        "other sites reach this device, so its pages would still be blocked; allow its https "
        "origin, or add --force where the browsers treat this origin as secure"));
  }
  return origin;
}

std::string ChromiumPattern(std::string_view text) {
  absl::StatusOr<grpcweb::Origin> origin = grpcweb::ParseOrigin(text);
  if (!origin.ok()) return std::string(text);
  return absl::StrCat(origin->scheme, "://", origin->host, ":", origin->port);
}

std::string FirefoxEntry(std::string_view text) {
  absl::StatusOr<grpcweb::Origin> origin = grpcweb::ParseOrigin(text);
  if (!origin.ok()) return std::string(text);
  return origin->host;
}

std::vector<std::string> WantedEntries(const PolicyFile& file, const SiteList& list) {
  return Entries(list, file.shared ? FirefoxEntry : ChromiumPattern);
}

absl::StatusOr<std::optional<std::string>> OwnPolicyText(const PolicyFile& file,
                                                         const std::optional<std::string>& text,
                                                         const std::vector<std::string>& wanted) {
  absl::StatusOr<Json> json = ParsePolicy(file.path, text);
  if (!json.ok()) return json.status();
  absl::StatusOr<Json*> patterns = TextList(file.path, *json, kChromiumPolicyName);
  if (!patterns.ok()) return patterns.status();
  **patterns = wanted;
  if (wanted.empty()) json->erase(kChromiumPolicyName);
  if (json->empty()) return std::nullopt;
  return Dump(*json);
}

absl::StatusOr<std::optional<std::string>> SharedPolicyText(const PolicyFile& file,
                                                            const std::string& path,
                                                            const std::optional<std::string>& text,
                                                            const std::vector<std::string>& wanted,
                                                            SiteList& list) {
  absl::StatusOr<Json> json = ParsePolicy(path, text);
  if (!json.ok()) return json.status();
  // Firefox's list is policies.LocalNetworkAccess.SkipDomains, Chromium's a top-level key.
  Json* policies = &*json;
  Json* object = &*json;
  if (file.shared) {
    absl::StatusOr<Json*> found = Object(path, *json, "policies");
    if (!found.ok()) return found.status();
    policies = *found;
    found = Object(path, *policies, kFirefoxPolicyName);
    if (!found.ok()) return found.status();
    object = *found;
  }
  const char* key = file.shared ? kFirefoxListName : kChromiumPolicyName;
  absl::StatusOr<Json*> entries = TextList(path, *object, key);
  if (!entries.ok()) return entries.status();

  std::vector<std::string>& ours = list.added[path];
  std::vector<std::string> kept;
  Json updated = Json::array();
  for (const std::string& entry : Texts(**entries)) {
    bool added = Contains(ours, entry);
    if (added && !Contains(wanted, entry)) continue;
    if (added) kept.push_back(entry);
    updated.push_back(entry);
  }
  for (const std::string& entry : wanted) {
    if (Contains(Texts(updated), entry)) continue;
    updated.push_back(entry);
    kept.push_back(entry);
  }
  ours = kept;
  if (ours.empty()) list.added.erase(path);
  **entries = updated;
  if (!file.shared) return Dump(*json);

  // What the command may have made in Firefox's file goes when empty.
  if ((*entries)->empty()) object->erase(key);
  if (object->empty()) policies->erase(kFirefoxPolicyName);
  bool nothing_left = policies->empty() && json->size() == 1;
  if (!text && !nothing_left) list.created.insert(path);
  if (nothing_left && (list.created.count(path) > 0 || !text)) {
    list.created.erase(path);
    return std::nullopt;
  }
  return Dump(*json);
}

namespace {

// The browser's list in a policy file's JSON, or nullptr.
const Json* PolicyList(const PolicyFile& file, const Json& json) {
  const Json* node = &json;
  std::vector<const char*> keys = {kChromiumPolicyName};
  if (file.shared) keys = {"policies", kFirefoxPolicyName, kFirefoxListName};
  for (const char* key : keys) {
    if (!node->is_object() || !node->contains(key)) return nullptr;
    node = &(*node)[key];
  }
  return node->is_array() ? node : nullptr;
}

}  // namespace

bool SetsPolicy(const PolicyFile& file, std::string_view text) {
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return PolicyList(file, json) != nullptr;
}

bool PolicyHolds(const PolicyFile& file, std::string_view text, std::string_view entry) {
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const Json* list = PolicyList(file, json);
  return list != nullptr && std::any_of(list->begin(), list->end(), [&](const Json& item) {
           return item.is_string() && item == entry;
         });
}

bool SetsOrigins(std::string_view text) {
  for (absl::string_view line : absl::StrSplit(absl::string_view(text.data(), text.size()), '\n')) {
    line = absl::StripLeadingAsciiWhitespace(line);
    if (absl::StartsWith(line, "Environment=") && absl::StrContains(line, kOriginsVariable)) {
      return true;
    }
  }
  return false;
}

}  // namespace sites

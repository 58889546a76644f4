// orbel-sites: the administrator's one command that lets a site's pages use the daemon on
// this machine. It keeps the daemon's allow-list (a drop-in of the service) and the
// browsers' policies that let those pages reach this device in step, from one list.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "quorutils/file.h"
#include "quorutils/other.h"
#include "sites/site_list.h"

namespace {

constexpr char kDaemonFolder[] = "/etc/systemd/system/orbel-portal.service.d";
constexpr sites::PolicyFile kPolicies[] = {sites::kChromiumPolicy, sites::kChromePolicy,
                                           sites::kFirefoxPolicy};

void Say(absl::string_view line) {
  quorutils::WriteLine(STDERR_FILENO, absl::StrCat("orbel-sites: ", line));
}

std::string UsageText() {
  return absl::StrCat(
      "usage: orbel-sites add [--force] ORIGIN...\n"
      "       orbel-sites remove ORIGIN...\n"
      "       orbel-sites list\n"
      "\n"
      "Lets the pages of a site (ORIGIN: scheme://host[:port], exactly as browsers send it)\n"
      "use the orbel daemon of this machine, in one step: the daemon's allow-list\n"
      "(QUOR_ORBEL_ALLOWED_ORIGINS in ",
      sites::kDropInPath,
      ")\n"
      "and the browsers' policies that let those pages reach this device (Chromium and\n"
      "Google Chrome: LoopbackNetworkAllowedForUrls in their policies/managed/orbel-sites.json;\n"
      "Firefox: LocalNetworkAccess.SkipDomains in ",
      sites::kFirefoxPolicy.path,
      ",\n"
      "merged with the policies there). remove takes out only what add put in.\n"
      "--force allows an http origin of another host (browsers refuse those pages unless told\n"
      "to treat them as secure). The daemon takes the list up when it restarts\n"
      "(systemctl daemon-reload && systemctl restart orbel-portal); a browser, at its next\n"
      "start. add and remove run as root.\n");
}

// The file's text, nullopt when there is none; an error for anything else.
absl::StatusOr<std::optional<std::string>> ReadIfAny(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return absl::UnknownError(
        absl::StrCat("cannot read ", path, ": ", quorutils::ErrnoText(errno)));
  }
  absl::StatusOr<std::unique_ptr<quorutils::Reader>> reader = quorutils::OpenFile(path);
  if (!reader.ok()) return reader.status();
  std::string text;
  char buffer[4096];
  for (;;) {
    absl::StatusOr<size_t> got = (*reader)->Read(buffer, sizeof buffer);
    if (!got.ok()) return got.status();
    if (*got == 0) return text;
    text.append(buffer, *got);
  }
}

// Folders that belong to the system, never removed even when empty.
bool IsSystemFolder(const std::string& dir) {
  return dir == "/" || dir == "/etc" || dir == "/etc/opt" || dir == "/etc/systemd/system";
}

absl::Status WriteOrRemove(const std::string& path, const std::optional<std::string>& text) {
  if (!text) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return absl::UnknownError(
          absl::StrCat("cannot remove ", path, ": ", quorutils::ErrnoText(errno)));
    }
    // The folders add made for the file go with it when nothing else is in them.
    for (std::string dir = quorutils::DirName(path); !IsSystemFolder(dir);
         dir = quorutils::DirName(dir)) {
      if (rmdir(dir.c_str()) != 0) break;
    }
    return absl::OkStatus();
  }
  if (absl::Status made = quorutils::EnsureBaseDir(path); !made.ok()) return made;
  return quorutils::ReplaceFile(path, *text, 0644);
}

// Other files that set the daemon's allow-list compete with ours: the last one systemd
// reads wins.
void WarnOfOtherSettings() {
  DIR* dir = opendir(kDaemonFolder);
  if (dir == nullptr) return;
  std::vector<std::string> others;
  while (dirent* entry = readdir(dir)) {
    std::string path = absl::StrCat(kDaemonFolder, "/", entry->d_name);
    if (path == sites::kDropInPath || !std::string_view(entry->d_name).ends_with(".conf")) continue;
    absl::StatusOr<std::optional<std::string>> text = ReadIfAny(path);
    if (text.ok() && *text && sites::SetsOrigins(**text)) others.push_back(path);
  }
  closedir(dir);
  for (const std::string& path : others) {
    Say(absl::StrCat(path, " sets ", sites::kOriginsVariable,
                     " too: systemd reads the drop-ins in the order of their names and the last "
                     "one's list wins"));
  }
}

// The other *.json files of the command's own file's folder (Chromium's "managed" folder)
// that set the browser's list, in the order of their names: Chromium takes a policy from
// the last of the files that set it, and merges nothing.
std::vector<std::string> OtherFilesSettingPolicy(const sites::PolicyFile& file) {
  std::vector<std::string> paths;
  const std::string dir = quorutils::DirName(file.path);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return paths;
  while (dirent* entry = readdir(listing)) {
    std::string path = absl::StrCat(dir, "/", entry->d_name);
    if (path == file.path || !std::string_view(entry->d_name).ends_with(".json")) continue;
    absl::StatusOr<std::optional<std::string>> text = ReadIfAny(path);
    if (text.ok() && *text && sites::SetsPolicy(file, **text)) paths.push_back(path);
  }
  closedir(listing);
  std::sort(paths.begin(), paths.end());
  return paths;
}

using Writes = std::vector<std::pair<std::string, std::optional<std::string>>>;

absl::Status AddShared(const sites::PolicyFile& file, const std::string& path,
                       const std::vector<std::string>& wanted, sites::SiteList& list,
                       Writes& writes) {
  absl::StatusOr<std::optional<std::string>> text = ReadIfAny(path);
  if (!text.ok()) return text.status();
  absl::StatusOr<std::optional<std::string>> updated =
      sites::SharedPolicyText(file, path, *text, wanted, list);
  if (!updated.ok()) return updated.status();
  if (*updated != *text) writes.emplace_back(path, *updated);
  return absl::OkStatus();
}

// Chromium's or Chrome's folder: the entries go into the command's own file, or, when
// another file there sets the policy, into the last such file (ours would be ignored, or
// would hide the administrator's list); entries added to files that no longer take them
// come out.
absl::Status AddToFolder(const sites::PolicyFile& file, sites::SiteList& list, Writes& writes) {
  const std::vector<std::string> wanted = sites::WantedEntries(file, list);
  std::vector<std::string> others = OtherFilesSettingPolicy(file);
  std::string target = others.empty() ? file.path : others.back();
  const std::string dir = quorutils::DirName(file.path) + "/";
  std::vector<std::string> recorded;
  for (const auto& [path, entries] : list.added) {
    if (path.starts_with(dir) && path != target) recorded.push_back(path);
  }
  for (const std::string& path : recorded) {
    if (absl::Status done = AddShared(file, path, {}, list, writes); !done.ok()) return done;
  }
  if (target != file.path) {
    if (absl::Status done = AddShared(file, target, wanted, list, writes); !done.ok()) return done;
  }
  absl::StatusOr<std::optional<std::string>> own = ReadIfAny(file.path);
  if (!own.ok()) return own.status();
  absl::StatusOr<std::optional<std::string>> updated =
      sites::OwnPolicyText(file, *own, target == file.path ? wanted : std::vector<std::string>{});
  if (!updated.ok()) return updated.status();
  if (*updated != *own) writes.emplace_back(file.path, *updated);
  return absl::OkStatus();
}

// Brings every file in step with `list`: the browsers' first, the drop-in (the record of
// what was added) last. Nothing is written when any file cannot be read as expected.
absl::Status Apply(sites::SiteList list) {
  Writes writes;
  for (const sites::PolicyFile& file : kPolicies) {
    absl::Status done =
        file.shared ? AddShared(file, file.path, sites::WantedEntries(file, list), list, writes)
                    : AddToFolder(file, list, writes);
    if (!done.ok()) return done;
  }
  std::string drop_in = sites::DropInText(list);
  writes.emplace_back(sites::kDropInPath,
                      drop_in.empty() ? std::nullopt : std::optional<std::string>(drop_in));
  for (const auto& [path, text] : writes) {
    if (absl::Status written = WriteOrRemove(path, text); !written.ok()) return written;
  }
  return absl::OkStatus();
}

// The text of the file whose list the browser of `file` uses: Firefox's one file, or the
// last file of Chromium's folder that sets the policy.
std::optional<std::string> EffectivePolicy(const sites::PolicyFile& file) {
  std::vector<std::string> paths = {file.path};
  if (!file.shared) {
    paths = OtherFilesSettingPolicy(file);
    paths.push_back(file.path);
    std::sort(paths.begin(), paths.end());
  }
  std::optional<std::string> effective;
  for (const std::string& path : paths) {
    absl::StatusOr<std::optional<std::string>> text = ReadIfAny(path);
    if (text.ok() && *text && (file.shared || sites::SetsPolicy(file, **text))) effective = **text;
  }
  return effective;
}

absl::StatusOr<sites::SiteList> ReadList() {
  absl::StatusOr<std::optional<std::string>> text = ReadIfAny(sites::kDropInPath);
  if (!text.ok()) return text.status();
  return sites::ParseDropIn(text->value_or(""));
}

int Fail(const absl::Status& status) {
  Say(status.message());
  return 1;
}

int List() {
  absl::StatusOr<sites::SiteList> list = ReadList();
  if (!list.ok()) return Fail(list.status());
  if (list->origins.empty()) {
    std::printf("no site is allowed by orbel-sites: the daemon serves the pages of this machine\n");
    return 0;
  }
  std::vector<std::optional<std::string>> texts;
  for (const sites::PolicyFile& file : kPolicies) texts.push_back(EffectivePolicy(file));
  for (const std::string& origin : list->origins) {
    std::vector<std::string> where = {"the daemon"};
    std::vector<std::string> missing;
    for (size_t i = 0; i < std::size(kPolicies); ++i) {
      const sites::PolicyFile& file = kPolicies[i];
      std::string entry =
          file.shared ? sites::FirefoxEntry(origin) : sites::ChromiumPattern(origin);
      bool holds = texts[i] && sites::PolicyHolds(file, *texts[i], entry);
      (holds ? where : missing).push_back(file.browser);
    }
    std::string line = absl::StrCat(origin, ": ", absl::StrJoin(where, ", "));
    if (!missing.empty()) absl::StrAppend(&line, " (not ", absl::StrJoin(missing, ", "), ")");
    std::printf("%s\n", line.c_str());
  }
  WarnOfOtherSettings();
  return 0;
}

int Change(bool add, const std::vector<std::string>& origins, bool force) {
  if (geteuid() != 0) {
    Say("run it as root (sudo orbel-sites ...): it writes the daemon's service settings under "
        "/etc/systemd/system and the browsers' policies under /etc");
    return 1;
  }
  absl::StatusOr<sites::SiteList> list = ReadList();
  if (!list.ok()) return Fail(list.status());
  for (const std::string& origin : origins) {
    bool listed =
        std::find(list->origins.begin(), list->origins.end(), origin) != list->origins.end();
    if (add) {
      if (absl::StatusOr<grpcweb::Origin> checked = sites::CheckSite(origin, force);
          !checked.ok()) {
        return Fail(checked.status());
      }
      if (!listed) list->origins.push_back(origin);
    } else {
      if (!listed) {
        return Fail(absl::NotFoundError(absl::StrCat(
            origin, " is not on the list (orbel-sites list shows it): nothing changed")));
      }
      std::erase(list->origins, origin);
    }
  }
  if (absl::Status applied = Apply(*list); !applied.ok()) return Fail(applied);
  WarnOfOtherSettings();
  Say(absl::StrCat(add ? "allowed " : "removed ", absl::StrJoin(origins, ", "),
                   "; the daemon takes it up when it restarts: systemctl daemon-reload && "
                   "systemctl restart orbel-portal; a browser, at its next start"));
  if (add) {
    Say("the list replaces the daemon's default: add the origins of this machine's own pages "
        "too (e.g. http://127.0.0.1:8080) when they should keep working");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(UsageText().c_str(), args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string command = args[0];
  bool force = false;
  std::vector<std::string> origins;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--force" && command == "add") {
      force = true;
    } else {
      origins.push_back(args[i]);
    }
  }
  if (command == "list" && origins.empty()) return List();
  if ((command == "add" || command == "remove") && !origins.empty()) {
    return Change(command == "add", origins, force);
  }
  std::fputs(UsageText().c_str(), stderr);
  return 2;
}

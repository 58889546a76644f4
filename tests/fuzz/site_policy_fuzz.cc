// orbel-sites' readers: the input's first line is an origin, the rest a policy file's text
// (and a drop-in's). Whatever they read, a text the command writes reads back as the list
// it was written from, and a policy it writes is JSON again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nlohmann/json.hpp"
#include "sites/site_list.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  std::string_view origin = input.substr(0, line_end);
  std::string text(line_end == std::string_view::npos ? "" : input.substr(line_end + 1));

  absl::StatusOr<grpcweb::Origin> checked = sites::CheckSite(origin, /*force=*/true);
  sites::SiteList list = sites::ParseDropIn(text);
  if (checked.ok()) {
    Check(checked->port >= 0 && checked->port <= 65535);
    list.origins.emplace_back(origin);
  }
  std::vector<std::string> origins = list.origins;
  for (const sites::PolicyFile& file : {sites::kChromiumPolicy, sites::kFirefoxPolicy}) {
    std::vector<std::string> wanted = sites::WantedEntries(file, list);
    absl::StatusOr<std::optional<std::string>> written =
        file.shared ? sites::SharedPolicyText(file, file.path, text, wanted, list)
                    : sites::OwnPolicyText(file, text, wanted);
    if (!written.ok() || !written->has_value()) continue;
    Check(!nlohmann::json::parse(**written, nullptr, false).is_discarded());
    std::string entry = file.shared ? sites::FirefoxEntry(origin) : sites::ChromiumPattern(origin);
    if (checked.ok()) Check(sites::PolicyHolds(file, **written, entry));
  }
  // The drop-in keeps origins the daemon's own reading gives back unchanged.
  bool plain = true;
  for (const std::string& entry : origins) {
    plain = plain && grpcweb::ParseOrigin(entry).ok();
  }
  if (plain) Check(sites::ParseDropIn(sites::DropInText(list)).origins == origins);
  return 0;
}

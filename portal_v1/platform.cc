#include "portal_v1/platform.h"

#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

namespace portal_v1 {

absl::StatusOr<const orbelproxy::Program*> ProgramForPlatform(
    const orbelproxy::AppLaunchInfo& info) {
  auto program = info.programs().find(kPlatform);
  if (program == info.programs().end()) {
    return absl::UnknownError(
        absl::StrCat("Can't find the orbel at platform ", quorutils::Quote(kPlatform)));
  }
  return &program->second;
}

}  // namespace portal_v1

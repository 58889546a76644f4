// The platform the daemon runs orbels for, as a registration meets it: the build's own
// platform, the programs table's entry for it, and the answer header that tells the page
// which entry the daemon took (so that its calls name that entry's hash).
#pragma once

#include "absl/status/statusor.h"
#include "proxy.pb.h"

#ifndef ORBEL_PLATFORM
#error "ORBEL_PLATFORM is set by the build: linux/amd64 or linux/arm64 (cmake/Platform.cmake)"
#endif

namespace portal_v1 {

// The one platform whose executables this daemon can run: the one it was built for.
inline constexpr char kPlatform[] = ORBEL_PLATFORM;

// The entry of `info`'s programs table for kPlatform, or the error that names kPlatform.
absl::StatusOr<const orbelproxy::Program*> ProgramForPlatform(
    const orbelproxy::AppLaunchInfo& info);

}  // namespace portal_v1

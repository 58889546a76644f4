// Whether the tests run under a user-mode emulator: the arm64 build's tests run under
// qemu-user on an x86-64 machine, and the toolchain file names it in ORBEL_TEST_EMULATOR.
// Such an emulator differs from the kernel in a few ways that the daemon does not depend on
// but some tests observe; those tests skip that part there, with the reason below.
#pragma once

#include <cstdlib>

namespace orbel_test {

inline bool UnderEmulator() {
  const char* emulator = std::getenv("ORBEL_TEST_EMULATOR");
  return emulator != nullptr && *emulator != '\0';
}

// The daemon then finds callers through /proc/net/tcp, its fallback.
inline constexpr char kEmulatorHasNoSockDiag[] =
    "qemu-user does not translate NETLINK_SOCK_DIAG sockets (socket diagnostics not available)";
inline constexpr char kEmulatorLosesExecErrors[] =
    "qemu-user runs clone(CLONE_VM | CLONE_VFORK), as posix_spawn and the launcher use it, as a "
    "fork: a failed exec reaches the parent as exit status 127, not as its errno";

}  // namespace orbel_test

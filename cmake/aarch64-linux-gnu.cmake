# Cross builds for 64-bit Arm Linux on an x86-64 Debian machine, with Debian's multiarch
# packages: the compiler g++-aarch64-linux-gnu, the :arm64 development packages (installed
# beside the machine's own, into /usr/lib/aarch64-linux-gnu) and qemu-user-static to run
# what the build made:
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# scripts/build does this with ORBEL_TARGET=arm64; scripts/setup installs the packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch keeps the target's libraries under /usr (no sysroot): CMake's searches take the
# architecture's folders first, and pkg-config reads only the target's .pc files.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config of the target")
# Tests and test discovery run the arm64 programs under qemu-user, and say so to the tests
# in ORBEL_TEST_EMULATOR (tests/support/emulation.h); the programs those start run under
# qemu through the kernel's binfmt registration (scripts/setup). No library path is given:
# qemu finds the arm64 libraries by the multiarch loader's own paths, and an explicit
# -L /usr/aarch64-linux-gnu made gRPC spin.
find_program(ORBEL_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(ORBEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env ORBEL_TEST_EMULATOR=qemu-aarch64 ${ORBEL_QEMU_AARCH64})
endif()

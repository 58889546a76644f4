# The platform this build makes programs for: ORBEL_ARCH in Debian's spelling (the Debian
# package's architecture) and ORBEL_PLATFORM in the programs table's ("os/arch", the key
# the daemon takes from a registration). The two spellings agree for both platforms.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(ORBEL_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(ORBEL_ARCH arm64)
else()
  message(FATAL_ERROR "orbel builds for Linux on x86-64 (amd64) and on 64-bit Arm (arm64), "
                      "not for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(ORBEL_PLATFORM linux/${ORBEL_ARCH})
# For the scripts that stage what the build made (scripts/build-example).
file(WRITE ${CMAKE_BINARY_DIR}/orbel-platform ${ORBEL_PLATFORM})
message(STATUS "orbel: programs for ${ORBEL_PLATFORM}")

// The systemd unit as shipped, filled in as an install fills it (with this build's
// programs), checked by systemd-analyze verify, and what it tells systemd to do with the
// processes left when the daemon ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "absl/strings/str_replace.h"
#include "daemon_process.h"
#include "test_files.h"

namespace {

// The template with its programs in `dir`/bin, as `cmake --install` writes it.
std::string Unit(const orbel_test::TempDir& dir) {
  std::string bin = dir / "bin";
  if (access(bin.c_str(), F_OK) != 0) {
    EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
    EXPECT_EQ(symlink(ORBEL_BOOTSTRAP_PATH, (bin + "/bootstrap").c_str()), 0);
    EXPECT_EQ(symlink(ORBEL_DAEMON_PATH, (bin + "/portal_v1").c_str()), 0);
  }
  return absl::StrReplaceAll(orbel_test::ReadFile(ORBEL_UNIT_TEMPLATE), {{"@ORBEL_BINDIR@", bin}});
}

std::string Verify(const orbel_test::TempDir& dir, const std::string& unit) {
  std::string path = dir / "orbel-portal.service";
  std::ofstream(path) << unit;
  orbel_test::ShellOutput verified =
      orbel_test::RunShell("systemd-analyze verify " + path + " 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.out;
  return verified.out;
}

TEST(ServiceUnit, SystemdFindsNothingToSayAboutIt) {
  ASSERT_EQ(orbel_test::RunShell("command -v systemd-analyze >/dev/null").status, 0)
      << "scripts/setup installs systemd";
  orbel_test::TempDir dir("unit-test", 0755);
  EXPECT_EQ(Verify(dir, Unit(dir)), "");
  // The check itself: a setting systemd does not understand is said (and then ignored).
  std::string broken =
      absl::StrReplaceAll(Unit(dir), {{"KillMode=control-group", "KillMode=all-but-orbels"}});
  EXPECT_NE(Verify(dir, broken).find("kill mode"), std::string::npos);
}

// systemd ends every process left in the service's control group (the orbels, whatever
// their users) once the daemon has ended, with SIGKILL for one that ignores SIGTERM.
TEST(ServiceUnit, WhatIsLeftOfTheServiceIsKilledWhenTheDaemonEnds) {
  orbel_test::TempDir dir;
  std::string unit = Unit(dir);
  for (const char* line :
       {"\nKillMode=control-group\n", "\nSendSIGKILL=yes\n", "\nTimeoutStopSec=10s\n",
        "\nRestart=on-failure\n", "\nRuntimeDirectory=orbel\n", "\nStateDirectory=orbel\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

}  // namespace

// The Debian package, made by cpack from this build tree, installed into this machine with
// dpkg, its daemon started with the unit's command line and environment (on a free port, its
// cache and debug files in a temporary folder), one call through it to an orbel, then
// purged: nothing of the package may stay. Needs root, as CI has; refuses to run where the
// package is installed already, since it ends by purging it. dpkg runs with /var/cache and
// the unit links private to the test, so the machine's orbel cache stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "daemon_process.h"
#include "greeter.pb.h"
#include "portal_v1/platform.h"
#include "proxy.pb.h"
#include "quorutils/other.h"
#include "test_files.h"
#include "tests/support/http/grpc_web_client.h"
#include "tests/support/http/static_http_server.h"

namespace orbel_test {
namespace {

constexpr char kPackage[] = "orbel";
constexpr char kUnit[] = "/lib/systemd/system/orbel-portal.service";
constexpr char kAppName[] = "package-test";

// What the package must hold, beside the folders.
const std::vector<std::string> kPackageFiles = {
    "/usr/bin/portal_v1",
    "/usr/bin/bootstrap",
    "/usr/bin/orbelgen",
    "/usr/bin/orbelctl",
    "/usr/bin/protoc-gen-js",
    "/usr/bin/orbel-sites",
    "/usr/share/orbel/" ORBEL_PROXY_TARBALL_NAME,
    "/usr/share/orbel/" ORBEL_BUNDLER_TARBALL_NAME,
    "/usr/share/orbel/" ORBEL_SERVE_TARBALL_NAME,
    "/usr/share/cmake/Orbel/OrbelConfig.cmake",
    "/usr/share/cmake/Orbel/OrbelConfigVersion.cmake",
    "/usr/share/cmake/Orbel/include/orbel/serve.h",
    kUnit,
};

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Followed through links: /lib is one on a merged-/usr system.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PackageInstalled() {
  absl::StatusOr<std::string> status =
      quorutils::RunCommand("dpkg-query", {"--show", "--showformat=${db:Status-Status}", kPackage});
  return status.ok() && *status != "not-installed";
}

// The values of "Key=value" lines of the unit for one key, comments left out.
std::vector<std::string> UnitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  for (absl::string_view line : absl::StrSplit(unit, '\n')) {
    if (absl::StartsWith(line, key + "=")) values.emplace_back(line.substr(key.size() + 1));
  }
  return values;
}

// The package's purge removes /var/cache/orbel and the link "systemctl enable" made, which
// a daemon built from source on this machine uses too (the same cache, the same unit name).
// So dpkg runs in a mount namespace of its own, where /var/cache and the unit links are
// empty tmpfs folders: what the package's scripts do there, the machine never sees.
// `then` runs there after dpkg, to look at what it did.
absl::StatusOr<std::string> RunDpkgPrivately(const std::string& dpkg_args,
                                             const std::string& then = "") {
  return quorutils::RunCommand(
      "unshare", {"--mount", "--propagation", "private", "sh", "-ec",
                  "mount -t tmpfs orbel-test /var/cache\n"
                  "links=/etc/systemd/system/multi-user.target.wants\n"
                  "if [ -d $links ]; then mount -t tmpfs orbel-test $links; fi\n"
                  "mkdir -p /var/cache/orbel/Orbels && touch /var/cache/orbel/Orbels/cached\n"
                  "dpkg " +
                      dpkg_args + "\n" + then});
}

absl::Status Purge() {
  absl::StatusOr<std::string> purged = RunDpkgPrivately(
      std::string("--purge ") + kPackage,
      "if [ -e /var/cache/orbel ]; then echo cache kept; else echo cache purged; fi");
  if (!purged.ok()) return purged.status();
  if (!absl::EndsWith(*purged, "cache purged")) return absl::InternalError(*purged);
  return absl::OkStatus();
}

// Purges the package when the test ends early with it installed.
class PurgeAtEnd {
 public:
  ~PurgeAtEnd() {
    if (PackageInstalled()) {
      EXPECT_TRUE(Purge().ok());
    }
  }
};

// What a place of the machine holds: every path under it, or nothing when it is absent.
std::vector<std::string> Listing(const std::string& root) {
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(DebPackage, InstallsServesOneCallAndPurgesWithoutATrace) {
  ASSERT_EQ(geteuid(), 0u) << "installing a package needs root";
  ASSERT_FALSE(PackageInstalled())
      << "the package orbel is installed on this machine; this test installs and purges it, "
         "so remove it first (dpkg --purge orbel)";
  TempDir work("deb_package_test", 0755);

  // Built from this build tree, named as Debian names packages.
  absl::StatusOr<std::string> built = quorutils::RunCommand(
      "cpack", {"-G", "DEB", "--config", ORBEL_BUILD_DIR "/CPackConfig.cmake", "-B", work.path()});
  ASSERT_TRUE(built.ok()) << built.status();
  const std::string deb = work / ("orbel_" ORBEL_VERSION "_" ORBEL_DEB_ARCH ".deb");
  ASSERT_TRUE(Exists(deb)) << *built;

  // For the platform of the build, which a cross build's packing learns from the build too.
  absl::StatusOr<std::string> architecture =
      quorutils::RunCommand("dpkg-deb", {"--field", deb, "Architecture"});
  ASSERT_TRUE(architecture.ok()) << architecture.status();
  EXPECT_EQ(*architecture, ORBEL_DEB_ARCH);

  // Its dependencies: the programs' shared libraries and protoc; names apt can resolve (for
  // an arm64 package on another machine, with arm64 among dpkg's architectures).
  absl::StatusOr<std::string> depends =
      quorutils::RunCommand("dpkg-deb", {"--field", deb, "Depends"});
  ASSERT_TRUE(depends.ok()) << depends.status();
  for (const char* name : {"libc6", "libgrpc++1.51", "libprotobuf32", "libcurl4", "libnghttp2-14",
                           "protobuf-compiler"}) {
    EXPECT_TRUE(absl::StrContains(*depends, name)) << name << " missing from: " << *depends;
  }
  absl::StatusOr<std::string> resolved =
      quorutils::RunCommand("apt-get", {"install", "--simulate", "--no-install-recommends", deb});
  EXPECT_TRUE(resolved.ok()) << resolved.status();

  // The machine's own cache and unit links, as the test found them.
  const std::vector<std::string> kMachinePlaces = {"/var/cache/orbel",
                                                   "/etc/systemd/system/multi-user.target.wants"};
  std::map<std::string, std::vector<std::string>> found;
  for (const std::string& place : kMachinePlaces) found[place] = Listing(place);

  PurgeAtEnd purge_at_end;
  absl::StatusOr<std::string> installed = RunDpkgPrivately("--install " + deb);
  ASSERT_TRUE(installed.ok()) << installed.status();
  ASSERT_TRUE(PackageInstalled());
  absl::StatusOr<std::string> listed =
      quorutils::RunCommand("dpkg-query", {"--listfiles", kPackage});
  ASSERT_TRUE(listed.ok()) << listed.status();
  std::vector<std::string> paths = absl::StrSplit(*listed, '\n', absl::SkipEmpty());
  for (const std::string& file : kPackageFiles) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), file), paths.end())
        << file << " not in the package";
    EXPECT_TRUE(Exists(file)) << file << " not installed";
  }
  for (const char* program :
       {"portal_v1", "bootstrap", "orbelgen", "orbelctl", "protoc-gen-js", "orbel-sites"}) {
    EXPECT_EQ(access((std::string("/usr/bin/") + program).c_str(), X_OK), 0) << program;
  }
  // What the package alone made: its files and its own folders.
  std::vector<std::string> own;
  for (const std::string& path : paths) {
    if (!IsDirectory(path) || absl::StartsWith(path, "/usr/share/orbel") ||
        absl::StartsWith(path, "/usr/share/cmake/Orbel")) {
      own.push_back(path);
    }
  }

  // The daemon as the unit runs it.
  const std::string unit = ReadFile(kUnit);
  const std::vector<std::string> exec_start = UnitValues(unit, "ExecStart");
  ASSERT_EQ(exec_start.size(), 1u) << unit;
  EXPECT_EQ(exec_start[0], "/usr/bin/bootstrap --port 0 -- /usr/bin/portal_v1");
  DaemonOptions options;
  options.command = std::vector<std::string>(absl::StrSplit(exec_start[0], ' ', absl::SkipEmpty()));
  absl::StatusOr<int> port = quorutils::GetFreePort("");
  ASSERT_TRUE(port.ok()) << port.status();
  const std::string listen = "127.0.0.1:" + std::to_string(*port);
  for (const std::string& setting : UnitValues(unit, "Environment")) {
    const size_t equals = setting.find('=');
    ASSERT_NE(equals, std::string::npos) << setting;
    std::string name = setting.substr(0, equals);
    std::string value = setting.substr(equals + 1);
    if (name == "QUOR_ORBEL_LISTEN_ADDR") {
      EXPECT_EQ(value, "127.0.0.1:7891");
      value = listen;  // 7891 may be taken by a daemon running here
    }
    options.env[name] = value;
  }
  ASSERT_EQ(options.env.count("QUOR_ORBEL_LISTEN_ADDR"), 1u) << unit;
  options.env["QUOR_ORBEL_CACHE_DIR"] = work / "cache";
  options.env["TMPDIR"] = work.path();

  StaticHttpServer site;
  const std::string orbel = ReadFile(SAMPLE_ORBEL_PATH);
  ASSERT_FALSE(orbel.empty());
  const std::string hash = Md5(orbel);
  site.Serve("/orbels/" + hash, {.body = orbel});
  {
    DaemonProcess daemon(options);
    ASSERT_EQ(daemon.WaitForAddress(), listen) << "the installed daemon did not announce itself";

    orbelproxy::AppLaunchInfo info;
    info.set_name(kAppName);
    orbelproxy::Program& program = (*info.mutable_programs())[portal_v1::kPlatform];
    program.set_path("/orbels/" + hash);
    program.set_hash(hash);
    GrpcWebAnswer registered = GrpcWebCall(daemon.port(), "/orbelproxy.portal_v1/RegisterOrbel",
                                           {info.SerializeAsString()}, {{"Origin", site.origin()}});
    ASSERT_EQ(registered.grpc_status, 0) << registered.grpc_message;

    sample::HelloRequest request;
    request.set_name("package");
    GrpcWebAnswer answer = GrpcWebCall(
        daemon.port(), "/sample.Greeter/SayHello", {request.SerializeAsString()},
        {{"Origin", site.origin()}, {"x-orbel-app-hash", hash}, {"x-orbel-app-name", kAppName}});
    ASSERT_EQ(answer.grpc_status, 0) << answer.grpc_message;
    ASSERT_EQ(answer.messages.size(), 1u);
    sample::HelloReply reply;
    ASSERT_TRUE(reply.ParseFromString(answer.messages[0]));
    EXPECT_EQ(reply.user(), "root");
    EXPECT_TRUE(absl::StartsWith(reply.message(), "Hello package")) << reply.message();
    EXPECT_TRUE(
        daemon.WaitForLine(Stream::kStdout, "Forward request /sample.Greeter/SayHello to " + hash)
            .has_value());
  }

  // The purge removes the package's cache (in the test's own view of /var/cache).
  absl::Status purged = Purge();
  ASSERT_TRUE(purged.ok()) << purged;
  EXPECT_FALSE(PackageInstalled());
  for (const std::string& path : own) EXPECT_FALSE(Exists(path)) << path << " left after purge";
  for (const std::string& place : kMachinePlaces) {
    EXPECT_EQ(Listing(place), found[place]) << place << " changed";
  }
}

}  // namespace
}  // namespace orbel_test

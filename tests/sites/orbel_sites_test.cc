// orbel-sites on real files. The test runs in a mount namespace of its own in which /etc is
// an overlay whose writes land on a tmpfs, so the command writes the very paths it writes
// on a managed machine while the machine's /etc stays as it was.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "quorutils/file.h"
#include "sites/site_list.h"
#include "test_files.h"

namespace {

using Json = nlohmann::ordered_json;
using orbel_test::ReadFile;

constexpr char kForeignChromiumPolicy[] = "/etc/chromium/policies/managed/corp.json";
constexpr char kOtherDropIn[] = "/etc/systemd/system/orbel-portal.service.d/override.conf";

struct Outcome {
  int status;
  std::string output;  // standard output, then standard error
};

// Runs orbel-sites with `args`, as root or, with `uid`, as that user.
Outcome OrbelSites(const std::vector<std::string>& args, int uid = 0) {
  std::string command;
  if (uid != 0) {
    command = "setpriv --reuid " + std::to_string(uid) + " --regid " + std::to_string(uid) +
              " --clear-groups ";
  }
  command += ORBEL_SITES_PATH;
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  Outcome run{-1, ""};
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, got);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(quorutils::EnsureBaseDir(path).ok());
  ASSERT_TRUE(quorutils::SaveToFile(text, path).ok());
}

class OrbelSitesTest : public testing::Test {
 protected:
  // Every test starts from a machine without any of the files (inside the overlay).
  void SetUp() override {
    for (const char* dir : {"/etc/systemd/system/orbel-portal.service.d", "/etc/chromium/policies",
                            "/etc/opt/chrome", "/etc/firefox"}) {
      std::filesystem::remove_all(dir);
    }
  }
};

TEST_F(OrbelSitesTest, AddAllowsTheSiteEverywhereAndMergesWithWhatIsThere) {
  const std::string firefox_before =
      R"({"policies": {"DisableTelemetry": true, "LocalNetworkAccess": {"SkipDomains": ["intranet.example"]}}})";
  const std::string corp = "{\"HomepageLocation\": \"https://intranet.example\"}\n";
  Write(sites::kFirefoxPolicy.path, firefox_before);
  Write(kForeignChromiumPolicy, corp);

  Outcome added = OrbelSites({"add", "https://app.example.test:8443", "https://app.example.test"});
  EXPECT_EQ(added.status, 0) << added.output;
  EXPECT_EQ(
      ReadFile(sites::kDropInPath),
      "# Written by orbel-sites: the sites whose pages may use the daemon, kept in step with\n"
      "# the browsers' policies. Change it with \"orbel-sites add|remove ORIGIN\"; the daemon\n"
      "# takes it up when it starts: systemctl daemon-reload && systemctl restart orbel-portal\n"
      "# orbel-sites added to /etc/firefox/policies/policies.json: app.example.test\n"
      "[Service]\n"
      "Environment=QUOR_ORBEL_ALLOWED_ORIGINS=https://app.example.test:8443,"
      "https://app.example.test\n");
  const std::string chromium =
      "{\n  \"LoopbackNetworkAllowedForUrls\": [\n    \"https://app.example.test:8443\",\n"
      "    \"https://app.example.test:443\"\n  ]\n}\n";
  EXPECT_EQ(ReadFile(sites::kChromiumPolicy.path), chromium);
  EXPECT_EQ(ReadFile(sites::kChromePolicy.path), chromium);
  EXPECT_EQ(Json::parse(ReadFile(sites::kFirefoxPolicy.path)),
            Json::parse(R"({"policies": {"DisableTelemetry": true, "LocalNetworkAccess":
                {"SkipDomains": ["intranet.example", "app.example.test"]}}})"));
  EXPECT_EQ(ReadFile(kForeignChromiumPolicy), corp);
  for (const char* path : {sites::kDropInPath, sites::kChromiumPolicy.path}) {
    struct stat info;
    ASSERT_EQ(stat(path, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
  }
  // No temporary file is left beside them.
  EXPECT_EQ(orbel_test::DirectoryEntries("/etc/firefox/policies"),
            std::vector<std::string>{"policies.json"});

  Outcome listed = OrbelSites({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output,
            "https://app.example.test:8443: the daemon, Chromium, Google Chrome, Firefox\n"
            "https://app.example.test: the daemon, Chromium, Google Chrome, Firefox\n");

  // A policy taken out of one browser's file by hand shows in the list; add puts it back.
  Write(sites::kChromePolicy.path, "{}");
  EXPECT_EQ(OrbelSites({"list"}).output,
            "https://app.example.test:8443: the daemon, Chromium, Firefox (not Google Chrome)\n"
            "https://app.example.test: the daemon, Chromium, Firefox (not Google Chrome)\n");
  EXPECT_EQ(OrbelSites({"add", "https://app.example.test"}).status, 0);
  EXPECT_EQ(ReadFile(sites::kChromePolicy.path), chromium);
}

TEST_F(OrbelSitesTest, RemoveTakesOutOnlyWhatAddPutIn) {
  // The administrator already lets app.example.test through in Firefox.
  const Json firefox_before = Json::parse(
      R"({"policies": {"LocalNetworkAccess": {"Enabled": true, "SkipDomains": ["app.example.test"]}}})");
  Write(sites::kFirefoxPolicy.path, firefox_before.dump());
  ASSERT_EQ(OrbelSites({"add", "https://app.example.test", "https://other.example"}).status, 0);
  EXPECT_EQ(
      Json::parse(ReadFile(sites::kFirefoxPolicy.path))["policies"]["LocalNetworkAccess"],
      Json::parse(R"({"Enabled": true, "SkipDomains": ["app.example.test", "other.example"]})"));

  Outcome removed = OrbelSites({"remove", "https://other.example"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(OrbelSites({"list"}).output,
            "https://app.example.test: the daemon, Chromium, Google Chrome, Firefox\n");
  ASSERT_EQ(OrbelSites({"remove", "https://app.example.test"}).status, 0);
  EXPECT_EQ(Json::parse(ReadFile(sites::kFirefoxPolicy.path)), firefox_before);
  for (const char* path :
       {sites::kDropInPath, sites::kChromiumPolicy.path, sites::kChromePolicy.path}) {
    EXPECT_FALSE(Exists(path)) << path;
  }
  EXPECT_EQ(OrbelSites({"list"}).output,
            "no site is allowed by orbel-sites: the daemon serves the pages of this machine\n");
  // The folders add made go when empty; those with other files, or the system's, stay.
  for (const char* dir : {"/etc/systemd/system/orbel-portal.service.d", "/etc/opt/chrome",
                          "/etc/chromium/policies"}) {
    EXPECT_FALSE(Exists(dir)) << dir;
  }
  for (const char* dir :
       {"/etc/chromium", "/etc/opt", "/etc/systemd/system", "/etc/firefox/policies"}) {
    EXPECT_TRUE(Exists(dir)) << dir;
  }

  // A policies.json the command made goes with its last site.
  std::filesystem::remove_all("/etc/firefox");
  ASSERT_EQ(OrbelSites({"add", "https://app.example.test"}).status, 0);
  ASSERT_TRUE(Exists(sites::kFirefoxPolicy.path));
  ASSERT_EQ(OrbelSites({"remove", "https://app.example.test"}).status, 0);
  EXPECT_FALSE(Exists(sites::kFirefoxPolicy.path));
  EXPECT_FALSE(Exists("/etc/firefox"));

  Outcome missing = OrbelSites({"remove", "https://app.example.test"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output,
            "orbel-sites: https://app.example.test is not on the list (orbel-sites list shows it): "
            "nothing changed\n");
}

TEST_F(OrbelSitesTest, AnotherChromiumFileThatSetsThePolicyGetsTheSitesInstead) {
  // Chromium takes a policy from one file only (the last by name that sets it, measured):
  // a file of the command's own beside this one would hide its list, or be ignored.
  const Json corp = Json::parse(
      R"({"HomepageLocation": "https://intranet.example", "LoopbackNetworkAllowedForUrls": ["https://intranet.example:443"]})");
  Write(kForeignChromiumPolicy, corp.dump());
  ASSERT_EQ(OrbelSites({"add", "https://app.example.test"}).status, 0);
  EXPECT_EQ(Json::parse(ReadFile(kForeignChromiumPolicy))["LoopbackNetworkAllowedForUrls"],
            Json::parse(R"(["https://intranet.example:443", "https://app.example.test:443"])"));
  EXPECT_FALSE(Exists(sites::kChromiumPolicy.path));
  EXPECT_TRUE(Exists(sites::kChromePolicy.path));
  EXPECT_EQ(OrbelSites({"list"}).output,
            "https://app.example.test: the daemon, Chromium, Google Chrome, Firefox\n");

  // The administrator takes the policy out of that file: the sites move to the command's own.
  Write(kForeignChromiumPolicy, R"({"HomepageLocation": "https://intranet.example"})");
  EXPECT_EQ(OrbelSites({"list"}).output,
            "https://app.example.test: the daemon, Google Chrome, Firefox (not Chromium)\n");
  ASSERT_EQ(OrbelSites({"add", "https://app.example.test"}).status, 0);
  EXPECT_EQ(Json::parse(ReadFile(sites::kChromiumPolicy.path)),
            Json::parse(R"({"LoopbackNetworkAllowedForUrls": ["https://app.example.test:443"]})"));

  // And back: with the policy in that file again, remove leaves it as the administrator wrote.
  Write(kForeignChromiumPolicy, corp.dump());
  ASSERT_EQ(OrbelSites({"add", "https://app.example.test"}).status, 0);
  EXPECT_FALSE(Exists(sites::kChromiumPolicy.path));
  ASSERT_EQ(OrbelSites({"remove", "https://app.example.test"}).status, 0);
  EXPECT_EQ(Json::parse(ReadFile(kForeignChromiumPolicy)), corp);
  EXPECT_FALSE(Exists(sites::kDropInPath));
}

TEST_F(OrbelSitesTest, RefusesWhatTheDaemonOrTheBrowsersWouldRefuseAndWritesNothing) {
  const std::string firefox_before = "{\"policies\": {\"DisableTelemetry\": true}}";
  Write(sites::kFirefoxPolicy.path, firefox_before);
  // [arguments, what the command says]
  for (const auto& [args, message] :
       std::initializer_list<std::pair<std::vector<std::string>, std::string>>{
           {{"add", "https://ok.example", "https://app.example.com/app"},
            "orbel-sites: \"https://app.example.com/app\" is not an origin as a browser sends "
            "it: an origin has no path, not even \"/\"\n"},
           {{"add", "app.example.com"},
            "orbel-sites: \"app.example.com\" is not an origin as a browser sends it: it must "
            "begin with http:// or https://\n"},
           {{"add", "*"},
            "orbel-sites: \"*\" would let every site's pages use the daemon and reach this "
            "device: name each site's origin instead\n"},
           {{"add", "http://app.example.com"},
            "orbel-sites: http://app.example.com is a plain http page of a site elsewhere: "
            "browsers let only secure (https) pages of other sites reach this device, so its "
            "pages would still be blocked; allow its https origin, or add --force where the "
            "browsers treat this origin as secure\n"},
       }) {
    Outcome run = OrbelSites(args);
    EXPECT_EQ(run.status, 1) << args[1];
    EXPECT_EQ(run.output, message);
    EXPECT_FALSE(Exists(sites::kDropInPath));
    EXPECT_FALSE(Exists(sites::kChromiumPolicy.path));
  }
  EXPECT_EQ(ReadFile(sites::kFirefoxPolicy.path), firefox_before);

  // A policies.json that is not JSON stops the command before it writes anything.
  Write(sites::kFirefoxPolicy.path, "{\"policies\": ");
  Outcome broken = OrbelSites({"add", "https://app.example.com"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.output,
            "orbel-sites: /etc/firefox/policies/policies.json is not a JSON "
            "object: left as it is\n");
  EXPECT_FALSE(Exists(sites::kDropInPath));
  EXPECT_FALSE(Exists(sites::kChromiumPolicy.path));

  // --force: an http origin of another host, for browsers told it is secure.
  std::filesystem::remove_all("/etc/firefox");
  Outcome forced = OrbelSites({"add", "--force", "http://app.example.test:8080"});
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_EQ(Json::parse(ReadFile(sites::kChromiumPolicy.path)),
            Json::parse(R"({"LoopbackNetworkAllowedForUrls": ["http://app.example.test:8080"]})"));
}

TEST_F(OrbelSitesTest, OtherUsersAreToldToRunItAsRoot) {
  for (const char* command : {"add", "remove"}) {
    Outcome run = OrbelSites({command, "https://app.example.com"}, 60001);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "orbel-sites: run it as root (sudo orbel-sites ...): it writes the daemon's service "
              "settings under /etc/systemd/system and the browsers' policies under /etc\n");
  }
  EXPECT_FALSE(Exists(sites::kDropInPath));
}

TEST_F(OrbelSitesTest, AnotherDropInThatSetsTheListIsNamed) {
  Write(kOtherDropIn, "[Service]\nEnvironment=QUOR_ORBEL_ALLOWED_ORIGINS=https://a.example\n");
  Outcome added = OrbelSites({"add", "https://app.example.com"});
  EXPECT_EQ(added.status, 0);
  EXPECT_NE(added.output.find(std::string("orbel-sites: ") + kOtherDropIn +
                              " sets QUOR_ORBEL_ALLOWED_ORIGINS too: systemd reads the drop-ins "
                              "in the order of their names and the last one's list wins\n"),
            std::string::npos)
      << added.output;
  EXPECT_EQ(ReadFile(kOtherDropIn),
            "[Service]\nEnvironment=QUOR_ORBEL_ALLOWED_ORIGINS=https://a.example\n");
}

// /etc as an overlay on a tmpfs, in this process's own mount namespace: what the tests
// write there goes when the process ends.
bool MakePrivateEtc(std::string& scratch) {
  char dir[] = "/tmp/orbel-sites-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  scratch = dir;
  const std::string upper = scratch + "/upper", work = scratch + "/work";
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", dir, "tmpfs", 0, "mode=0700") == 0 && mkdir(upper.c_str(), 0755) == 0 &&
         mkdir(work.c_str(), 0755) == 0 &&
         mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  std::string scratch;
  if (!MakePrivateEtc(scratch)) {
    std::perror("orbel_sites_test: a private /etc needs root (unshare, mount)");
    if (!scratch.empty()) rmdir(scratch.c_str());
    return 1;
  }
  int result = RUN_ALL_TESTS();
  umount2("/etc", MNT_DETACH);
  umount2(scratch.c_str(), MNT_DETACH);
  rmdir(scratch.c_str());
  return result;
}

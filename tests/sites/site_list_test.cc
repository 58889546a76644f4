#include "sites/site_list.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "nlohmann/json.hpp"

namespace sites {
namespace {

using Json = nlohmann::ordered_json;

SiteList Listing(std::vector<std::string> origins) {
  SiteList list;
  list.origins = std::move(origins);
  return list;
}

TEST(SiteList, DropInKeepsTheOriginsAndWhatWasAddedWhere) {
  SiteList list = Listing({"https://a.example", "https://b.example:8443"});
  list.added[kFirefoxPolicy.path] = {"a.example", "b.example"};
  list.added["/etc/chromium/policies/managed/corp.json"] = {"https://a.example:443"};
  list.created.insert(kFirefoxPolicy.path);
  std::string text = DropInText(list);
  EXPECT_NE(text.find("[Service]\nEnvironment=QUOR_ORBEL_ALLOWED_ORIGINS=https://a.example,"
                      "https://b.example:8443\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# orbel-sites added to /etc/firefox/policies/policies.json: a.example "
                      "b.example\n"),
            std::string::npos)
      << text;
  SiteList read = ParseDropIn(text);
  EXPECT_EQ(read.origins, list.origins);
  EXPECT_EQ(read.added, list.added);
  EXPECT_EQ(read.created, list.created);
  EXPECT_EQ(DropInText(SiteList{}), "");
  EXPECT_TRUE(ParseDropIn("").origins.empty());
  // The daemon's reading: spaces around the commas go.
  EXPECT_EQ(ParseDropIn("Environment=QUOR_ORBEL_ALLOWED_ORIGINS= https://a.example , "
                        "https://b.example\n")
                .origins,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(SiteList, RefusesWhatNoBrowserWouldLetThrough) {
  EXPECT_TRUE(CheckSite("https://app.example.com", false).ok());
  EXPECT_TRUE(CheckSite("http://127.0.0.1:8080", false).ok());
  EXPECT_TRUE(CheckSite("http://app.example.test:8080", true).ok());
  EXPECT_EQ(CheckSite("http://app.example.test:8080", false).status().message(),
            "http://app.example.test:8080 is a plain http page of a site elsewhere: browsers let "
            "only secure (https) pages of other sites reach this device, so its pages would still "
            "be blocked; allow its https origin, or add --force where the browsers treat this "
            "origin as secure");
  EXPECT_EQ(CheckSite("*", true).status().message(),
            "\"*\" would let every site's pages use the daemon and reach this device: name each "
            "site's origin instead");
  EXPECT_EQ(CheckSite("https://a.example/app", true).status().message(),
            "\"https://a.example/app\" is not an origin as a browser sends it: an origin has no "
            "path, not even \"/\"");
}

TEST(SiteList, EachBrowserGetsExactlyTheOrigin) {
  EXPECT_EQ(ChromiumPattern("https://a.example"), "https://a.example:443");
  EXPECT_EQ(ChromiumPattern("http://a.example:8080"), "http://a.example:8080");
  EXPECT_EQ(ChromiumPattern("http://[::1]"), "http://[::1]:80");
  // Firefox's list names hosts only: a port in it matches nothing (measured).
  EXPECT_EQ(FirefoxEntry("https://a.example:8443"), "a.example");
}

TEST(SiteList, ChromiumFileIsTheCommandsOwnAndKeepsOtherKeys) {
  SiteList list = Listing({"https://a.example", "https://a.example:8443", "https://a.example"});
  std::vector<std::string> wanted = WantedEntries(kChromiumPolicy, list);
  EXPECT_EQ(wanted, (std::vector<std::string>{"https://a.example:443", "https://a.example:8443"}));
  auto text = OwnPolicyText(kChromiumPolicy, std::nullopt, wanted);
  ASSERT_TRUE(text.ok()) << text.status();
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(Json::parse(**text), Json::parse(R"({"LoopbackNetworkAllowedForUrls":
                            ["https://a.example:443", "https://a.example:8443"]})"));
  auto kept = OwnPolicyText(kChromiumPolicy, R"({"Other": 1, "LoopbackNetworkAllowedForUrls": []})",
                            wanted);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(Json::parse(**kept), Json::parse(R"({"Other": 1, "LoopbackNetworkAllowedForUrls":
                                                 ["https://a.example:443",
                                                  "https://a.example:8443"]})"));
  auto gone = OwnPolicyText(kChromiumPolicy, **text, {});
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST(SiteList, AnotherChromiumFileThatSetsThePolicyIsMergedInto) {
  const std::string corp = "/etc/chromium/policies/managed/corp.json";
  const std::string before =
      R"({"HomepageLocation": "https://intranet.example", "LoopbackNetworkAllowedForUrls": ["https://intranet.example:443"]})";
  SiteList list = Listing({"https://a.example"});
  auto added =
      SharedPolicyText(kChromiumPolicy, corp, before, WantedEntries(kChromiumPolicy, list), list);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_EQ(Json::parse(**added), Json::parse(R"({"HomepageLocation": "https://intranet.example",
                            "LoopbackNetworkAllowedForUrls": ["https://intranet.example:443",
                                                              "https://a.example:443"]})"));
  EXPECT_EQ(list.added[corp], std::vector<std::string>{"https://a.example:443"});
  EXPECT_TRUE(SetsPolicy(kChromiumPolicy, before));
  EXPECT_FALSE(SetsPolicy(kChromiumPolicy, R"({"HomepageLocation": "x"})"));
  EXPECT_TRUE(PolicyHolds(kChromiumPolicy, **added, "https://a.example:443"));

  list.origins.clear();
  auto removed = SharedPolicyText(kChromiumPolicy, corp, **added, {}, list);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(Json::parse(**removed), Json::parse(before));
  EXPECT_TRUE(list.added.empty());
}

TEST(SiteList, FirefoxFileIsMergedAndOnlyWhatWasAddedGoes) {
  const std::string before = R"({"policies": {"DisableTelemetry": true,
      "LocalNetworkAccess": {"Enabled": true, "SkipDomains": ["intranet.example", "b.example"]}}})";
  SiteList list = Listing({"https://a.example", "https://a.example:8443", "https://b.example"});
  const std::string path = kFirefoxPolicy.path;
  auto added =
      SharedPolicyText(kFirefoxPolicy, path, before, WantedEntries(kFirefoxPolicy, list), list);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_EQ(Json::parse(**added).dump(),
            Json::parse(R"({"policies": {"DisableTelemetry": true, "LocalNetworkAccess":
                {"Enabled": true, "SkipDomains": ["intranet.example", "b.example", "a.example"]}}})")
                .dump());
  // b.example was the administrator's: it is not the command's to take out.
  EXPECT_EQ(list.added[path], std::vector<std::string>{"a.example"});
  EXPECT_TRUE(list.created.empty());

  list.origins = {"https://a.example:8443"};
  auto one_left =
      SharedPolicyText(kFirefoxPolicy, path, **added, WantedEntries(kFirefoxPolicy, list), list);
  ASSERT_TRUE(one_left.ok());
  EXPECT_EQ(Json::parse(**one_left), Json::parse(**added));

  list.origins.clear();
  auto removed = SharedPolicyText(kFirefoxPolicy, path, **one_left, {}, list);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(Json::parse(**removed).dump(), Json::parse(before).dump());
  EXPECT_TRUE(list.added.empty());
}

TEST(SiteList, FirefoxFileTheCommandMadeGoesWithItsLastSite) {
  SiteList list = Listing({"https://a.example"});
  const std::string path = kFirefoxPolicy.path;
  auto made = SharedPolicyText(kFirefoxPolicy, path, std::nullopt,
                               WantedEntries(kFirefoxPolicy, list), list);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(Json::parse(**made),
            Json::parse(R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["a.example"]}}})"));
  EXPECT_EQ(list.created, std::set<std::string>{path});
  EXPECT_TRUE(PolicyHolds(kFirefoxPolicy, **made, FirefoxEntry("https://a.example:9")));
  list.origins.clear();
  auto gone = SharedPolicyText(kFirefoxPolicy, path, *made, {}, list);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(list.created.empty());
}

TEST(SiteList, APolicyFileOfAnotherShapeIsLeftAsItIs) {
  SiteList list = Listing({"https://a.example"});
  // [file, text, message]
  for (const auto& [file, text, message] :
       std::initializer_list<std::tuple<PolicyFile, const char*, const char*>>{
           {kFirefoxPolicy, "{\"policies\": ", " is not a JSON object: left as it is"},
           {kFirefoxPolicy, "[]", " is not a JSON object: left as it is"},
           {kFirefoxPolicy, R"({"policies": []})", ": policies is not an object: left as it is"},
           {kFirefoxPolicy, R"({"policies": {"LocalNetworkAccess": {"SkipDomains": "a"}}})",
            ": SkipDomains is not a list of texts: left as it is"},
           {kChromiumPolicy, R"({"LoopbackNetworkAllowedForUrls": [1]})",
            ": LoopbackNetworkAllowedForUrls is not a list of texts: left as it is"},
       }) {
    auto result = file.shared ? SharedPolicyText(file, file.path, std::string(text), {"a"}, list)
                              : OwnPolicyText(file, std::string(text), {"a"});
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument) << text;
    EXPECT_EQ(std::string(result.status().message()), std::string(file.path) + message) << text;
  }
}

TEST(SiteList, OtherDropInsThatSetTheListAreFound) {
  EXPECT_TRUE(SetsOrigins("[Service]\n Environment=\"QUOR_ORBEL_ALLOWED_ORIGINS=https://a\"\n"));
  EXPECT_FALSE(
      SetsOrigins("[Service]\nEnvironment=QUOR_ORBEL_LISTEN_ADDR=127.0.0.1:1\n"
                  "#Environment=QUOR_ORBEL_ALLOWED_ORIGINS=https://a\n"));
}

}  // namespace
}  // namespace sites

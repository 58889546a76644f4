#include "grpcweb/cors.h"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "grpcweb/server.h"

namespace grpcweb {
namespace {

const grpcwire::Fields kVaryOnly = {{"Vary", "Origin"},
                                    {"Vary", "Access-Control-Request-Method"},
                                    {"Vary", "Access-Control-Request-Headers"}};

TEST(Preflight, AnswersAGrpcWebPreflightToTheLetter) {
  grpcwire::Fields expected = kVaryOnly;
  expected.insert(expected.end(),
                  {{"Access-Control-Allow-Origin", "https://app.example"},
                   {"Access-Control-Allow-Methods", "POST"},
                   {"Access-Control-Allow-Headers", "Content-Type, X-Grpc-Web, X-User-Agent"},
                   {"Access-Control-Allow-Credentials", "true"},
                   {"Access-Control-Max-Age", "600"}});
  EXPECT_EQ(PreflightHeaders("https://app.example", "POST", "content-type,x-grpc-web,x-user-agent"),
            expected);
}

// A missing origin or a refused method leaves no Access-Control field at all, not even Max-Age, so
// a browser will not send the real request.
TEST(Preflight, OnlyVaryWithoutOriginOrForOtherMethods) {
  EXPECT_EQ(PreflightHeaders(std::nullopt, "POST", "x-grpc-web"), kVaryOnly);
  EXPECT_EQ(PreflightHeaders("https://a.example", "PUT", "x-grpc-web"), kVaryOnly);
  EXPECT_EQ(PreflightHeaders("https://a.example", "DELETE", "x-grpc-web"), kVaryOnly);
}

TEST(Preflight, MethodIsUpperCasedAndOptionsPasses) {
  auto fields = PreflightHeaders("null", "options", "");
  ASSERT_GE(fields.size(), 5u);
  // The three Vary fields take indexes 0 to 2, so the origin is at 3 and the method at 4; the size
  // check above keeps both in range.
  EXPECT_EQ(fields[3],
            (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "null"}));
  EXPECT_EQ(fields[4],
            (std::pair<std::string, std::string>{"Access-Control-Allow-Methods", "OPTIONS"}));
  // No header names requested: no Allow-Headers.
  for (const auto& [name, value] : fields) EXPECT_NE(name, "Access-Control-Allow-Headers");
}

TEST(AllowedHeaderNames, SplitsFiltersAndCapitalises) {
  struct Case {
    std::string requested;
    std::string allowed;
  };
  // Letters are capitalised at the start and after a hyphen or underscore. Bytes outside the
  // accepted set are dropped without losing the name: x-é!a becomes X-A. Names left empty vanish
  // without a stray comma.
  const Case cases[] = {
      {"content-type,x-grpc-web,x-user-agent", "Content-Type, X-Grpc-Web, X-User-Agent"},
      {"X-GRPC-WEB, , x_user_agent", "X-Grpc-Web, X_User_Agent"},
      {"x-é!a", "X-A"},
      {"1abc", "1abc"},
      {" ,, ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AllowedHeaderNames(c.requested), c.allowed) << c.requested;
}

TEST(ActualRequest, AllowsOriginForSimpleMethods) {
  grpcwire::Fields expected = {{"Vary", "Origin"},
                               {"Access-Control-Allow-Origin", "https://a.example"},
                               {"Access-Control-Allow-Credentials", "true"}};
  EXPECT_EQ(ActualRequestCorsHeaders("https://a.example", "post"), expected);
  EXPECT_EQ(ActualRequestCorsHeaders(std::nullopt, "POST"), (grpcwire::Fields{{"Vary", "Origin"}}));
  EXPECT_EQ(ActualRequestCorsHeaders("https://a.example", "PUT"),
            (grpcwire::Fields{{"Vary", "Origin"}}));
}

TEST(OriginPolicy, UnsetAllowsPagesOfThisMachineOnly) {
  for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
    OriginPolicy policy = OriginPolicy::FromSetting(setting);
    for (const char* origin : {"http://127.0.0.1:8080", "https://localhost", "http://[::1]:1",
                               "http://localhost:65535"}) {
      EXPECT_TRUE(policy.Allows(origin)) << origin;
    }
    // The host must match as a whole, so 127.0.0.1.evil.example fails despite its beginning, and a
    // colon must be followed by digits alone.
    for (const char* origin :
         {"https://evil.example", "null", "http://127.0.0.1.evil.example", "ftp://localhost",
          "http://localhost:", "http://localhost:80x", "http://localhost.evil", ""}) {
      EXPECT_FALSE(policy.Allows(origin)) << origin;
    }
  }
}

TEST(ParseOrigin, TakesOriginsAsBrowsersSendThem) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    bool loopback;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://app.example.com", "https", "app.example.com", 443, false},
           {"http://app.example.test:8080", "http", "app.example.test", 8080, false},
           {"https://192.168.1.2:8443", "https", "192.168.1.2", 8443, false},
           {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, true},
           {"http://127.1.2.3", "http", "127.1.2.3", 80, true},
           {"http://localhost:0", "http", "localhost", 0, true},
           {"http://[::1]:65535", "http", "[::1]", 65535, true},
           {"https://127.example", "https", "127.example", 443, false},
       }) {
    absl::StatusOr<Origin> origin = ParseOrigin(c.text);
    ASSERT_TRUE(origin.ok()) << c.text << ": " << origin.status();
    EXPECT_EQ(origin->scheme, c.scheme) << c.text;
    EXPECT_EQ(origin->host, c.host) << c.text;
    EXPECT_EQ(origin->port, c.port) << c.text;
    EXPECT_EQ(origin->IsLoopback(), c.loopback) << c.text;
  }
}

TEST(ParseOrigin, SaysWhyABrowserNeverSendsTheRest) {
  // [text, the end of the sentence after "... is not an origin as a browser sends it: "]
  for (const auto& [text, why] : std::initializer_list<std::pair<const char*, const char*>>{
           {"app.example.com", "it must begin with http:// or https://"},
           {"ftp://app.example.com", "it must begin with http:// or https://"},
           {"*", "it must begin with http:// or https://"},
           {"https://", "it names no host"},
           {"https://app.example.com/", "an origin has no path, not even \"/\""},
           {"https://app.example.com/app", "an origin has no path, not even \"/\""},
           {"https://App.example.com", "browsers write the host in lower case"},
           {"https://app.Example.com", "browsers write the host in lower case"},
           {"https://app.example.com:443", "browsers leave out the default port 443 of https"},
           {"http://app.example.com:80", "browsers leave out the default port 80 of http"},
           {"http://app.example.com:", "its port must be a number from 0 to 65535"},
           {"http://app.example.com:65536", "its port must be a number from 0 to 65535"},
           {"http://app.example.com:8080x", "\"x\" after the host is not a port"},
           {"http://user@app.example.com", "\"@app.example.com\" after the host is not a port"},
           {"http://[::1", "its IPv6 address has no \"]\""},
       }) {
    absl::StatusOr<Origin> origin = ParseOrigin(text);
    EXPECT_EQ(origin.status(), absl::InvalidArgumentError(absl::StrCat(
                                   "\"", text, "\" is not an origin as a browser sends it: ", why)))
        << text;
  }
}

TEST(OriginPolicy, ListIsExact) {
  OriginPolicy policy = OriginPolicy::FromSetting("https://a.example, null,http://b.example:81");
  EXPECT_TRUE(policy.Allows("https://a.example"));
  EXPECT_TRUE(policy.Allows("null"));
  EXPECT_TRUE(policy.Allows("http://b.example:81"));
  // The port counts in the match, and a list replaces the default for local pages instead of
  // adding to it.
  EXPECT_FALSE(policy.Allows("http://b.example"));
  EXPECT_FALSE(policy.Allows("http://127.0.0.1:8080"));
  EXPECT_FALSE(policy.allows_all());
}

TEST(OriginPolicy, OnlyTheDefaultListLeavesALocalPageToItsServersOwner) {
  EXPECT_TRUE(OriginPolicy::FromSetting(nullptr).AllowsOnlyAsLocalPage("http://localhost:8080"));
  EXPECT_FALSE(OriginPolicy::FromSetting(nullptr).AllowsOnlyAsLocalPage("https://a.example"));
  for (const char* setting : {"http://localhost:8080", "*"}) {
    EXPECT_FALSE(OriginPolicy::FromSetting(setting).AllowsOnlyAsLocalPage("http://localhost:8080"))
        << setting;
  }
}

TEST(OriginPolicy, StarAllowsAll) {
  OriginPolicy policy = OriginPolicy::FromSetting("*");
  EXPECT_TRUE(policy.allows_all());
  EXPECT_TRUE(policy.Allows("https://evil.example"));
  EXPECT_TRUE(policy.Allows("null"));
  EXPECT_TRUE(OriginPolicy::AllowAll().Allows("x"));
}

}  // namespace
}  // namespace grpcweb

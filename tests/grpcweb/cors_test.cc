#include "grpcweb/cors.h"

#include <gtest/gtest.h>

#include "grpcweb/server.h"

namespace grpcweb {
namespace {

const HeaderFieldList kVaryOnly = {{"Vary", "Origin"},
                                   {"Vary", "Access-Control-Request-Method"},
                                   {"Vary", "Access-Control-Request-Headers"}};

TEST(Preflight, AnswersAGrpcWebPreflightToTheLetter) {
  HeaderFieldList expected = kVaryOnly;
  expected.insert(expected.end(),
                  {{"Access-Control-Allow-Origin", "https://app.example"},
                   {"Access-Control-Allow-Methods", "POST"},
                   {"Access-Control-Allow-Headers", "Content-Type, X-Grpc-Web, X-User-Agent"},
                   {"Access-Control-Allow-Credentials", "true"},
                   {"Access-Control-Max-Age", "600"}});
  EXPECT_EQ(PreflightHeaders("https://app.example", "POST", "content-type,x-grpc-web,x-user-agent"),
            expected);
}

TEST(Preflight, OnlyVaryWithoutOriginOrForOtherMethods) {
  EXPECT_EQ(PreflightHeaders(std::nullopt, "POST", "x-grpc-web"), kVaryOnly);
  EXPECT_EQ(PreflightHeaders("https://a.example", "PUT", "x-grpc-web"), kVaryOnly);
  EXPECT_EQ(PreflightHeaders("https://a.example", "DELETE", "x-grpc-web"), kVaryOnly);
}

TEST(Preflight, MethodIsUpperCasedAndOptionsPasses) {
  auto fields = PreflightHeaders("null", "options", "");
  ASSERT_GE(fields.size(), 5u);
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
  HeaderFieldList expected = {{"Vary", "Origin"},
                              {"Access-Control-Allow-Origin", "https://a.example"},
                              {"Access-Control-Allow-Credentials", "true"}};
  EXPECT_EQ(ActualRequestCorsHeaders("https://a.example", "post"), expected);
  EXPECT_EQ(ActualRequestCorsHeaders(std::nullopt, "POST"), (HeaderFieldList{{"Vary", "Origin"}}));
  EXPECT_EQ(ActualRequestCorsHeaders("https://a.example", "PUT"),
            (HeaderFieldList{{"Vary", "Origin"}}));
}

TEST(OriginPolicy, UnsetAllowsPagesOfThisMachineOnly) {
  for (const char* setting : {static_cast<const char*>(nullptr), ""}) {
    OriginPolicy policy = OriginPolicy::FromSetting(setting);
    for (const char* origin : {"http://127.0.0.1:8080", "https://localhost", "http://[::1]:1",
                               "http://localhost:65535"}) {
      EXPECT_TRUE(policy.Allows(origin)) << origin;
    }
    for (const char* origin :
         {"https://evil.example", "null", "http://127.0.0.1.evil.example", "ftp://localhost",
          "http://localhost:", "http://localhost:80x", "http://localhost.evil", ""}) {
      EXPECT_FALSE(policy.Allows(origin)) << origin;
    }
  }
}

TEST(OriginPolicy, ListIsExact) {
  OriginPolicy policy = OriginPolicy::FromSetting("https://a.example, null,http://b.example:81");
  EXPECT_TRUE(policy.Allows("https://a.example"));
  EXPECT_TRUE(policy.Allows("null"));
  EXPECT_TRUE(policy.Allows("http://b.example:81"));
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

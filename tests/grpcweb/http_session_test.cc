#include "grpcweb/http_session.h"

#include <gtest/gtest.h>

#include <string_view>

namespace grpcweb {
namespace {

TEST(RequestPath, IsTheTargetBeforeItsQuery) {
  struct Case {
    std::string_view target;
    std::string_view path;
  };
  const Case cases[] = {
      {"/pkg.Service/Method", "/pkg.Service/Method"},
      {"/pkg.Service/Method?x=1&y=2", "/pkg.Service/Method"},
      {"/pkg.Service/Method?", "/pkg.Service/Method"},
      {"/a?b?c", "/a"},
      {"?only=query", ""},
      {"", ""},
      // Browsers never send a fragment; one that arrives stays part of the path.
      {"/a#b?c", "/a#b"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace grpcweb

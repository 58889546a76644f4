#include "portal_v1/denylist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_files.h"

namespace portal_v1 {
namespace {

using testing::HasSubstr;

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef";

TEST(DenyList, LoadsWhatTheFileSaysAndNothingHalfUnderstood) {
  orbel_test::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::string error;                // empty: loads
    bool denied;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "", false},
      {"comments and any case", "# why\n\n  0123456789ABCDEF0123456789abcdef  \n", "", true},
      {"a line that is no digest", std::string(kDigest) + "\nnot-a-digest\n",
       ":2: \"not-a-digest\" is not an MD5 digest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    if (c.text) std::ofstream(path) << *c.text;
    absl::StatusOr<std::unique_ptr<DenyList>> list = DenyList::Load(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(list.ok());
      EXPECT_THAT(std::string(list.status().message()), HasSubstr(path + c.error));
      continue;
    }
    ASSERT_TRUE(list.ok()) << list.status();
    EXPECT_EQ((*list)->Denied(kDigest), c.denied);
    EXPECT_EQ((*list)->Check(kDigest).ok(), !c.denied);
  }
}

TEST(DenyList, ChangesAreSavedWholeAndReadableByEveryone) {
  orbel_test::TempDir dir;
  std::string path = dir / "state/denied";
  auto list = DenyList::Load(path);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*(*list)->Deny(kDigest), true);
  EXPECT_EQ(*(*list)->Deny("0123456789ABCDEF0123456789ABCDEF"), false);  // the same digest
  struct stat file {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  EXPECT_THAT(orbel_test::DirectoryEntries(dir / "state"), testing::ElementsAre("denied"));

  auto reloaded = DenyList::Load(path);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_THAT((*reloaded)->Digests(), testing::ElementsAre(kDigest));
  EXPECT_EQ(*(*reloaded)->Allow(kDigest), true);
  EXPECT_EQ(*(*reloaded)->Allow(kDigest), false);
  auto emptied = DenyList::Load(path);
  ASSERT_TRUE(emptied.ok());
  EXPECT_FALSE((*emptied)->Denied(kDigest));
}

TEST(DenyList, ASaveThatFailsChangesNothing) {
  orbel_test::TempDir dir;
  auto list = DenyList::Load(dir / "state/denied");
  ASSERT_TRUE(list.ok());
  std::ofstream(dir / "state") << "";  // where its directory would be (root may write anywhere)
  EXPECT_FALSE((*list)->Deny(kDigest).ok());
  EXPECT_FALSE((*list)->Denied(kDigest));
}

}  // namespace
}  // namespace portal_v1

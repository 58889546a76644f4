#include "orbelgen/dialapp_tpl.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "orbelgen/generator.h"
#include "test_util.h"

namespace orbelgen {
namespace {

using orbel_test::ReadFile;
using orbel_test::ReplaceAll;
using orbel_test::TempDir;
using orbel_test::WriteFile;

// Reads an expected output from the directory named by the build. Comparisons with it are exact,
// down to white space and the last newline.
std::string Golden(const std::string& name) {
  return ReadFile(std::string(ORBELGEN_GOLDEN_DIR) + "/" + name);
}

// "from" is the directory the result starts at, and "to" is the target.
struct RelCase {
  std::string from;
  std::string to;
  std::string expected;
};

class RelativePathTest : public testing::TestWithParam<RelCase> {};

// The paths in the table need not exist: the result is worked out from the texts, with no look at
// the disk.
TEST_P(RelativePathTest, ComputedOnTheText) {
  absl::StatusOr<std::string> relative = RelativePath(GetParam().from, GetParam().to);
  ASSERT_TRUE(relative.ok()) << relative.status();
  EXPECT_EQ(*relative, GetParam().expected);
}

// Shared leading components are dropped, each one left in "from" becomes "..", and the rest of
// "to" follows: from /p/web/lib to /p/build/app only /p is shared, so two steps up and then
// build/app. Components count whole, so lib and library share nothing although their letters do.
// The root has no component and adds no "..".
INSTANTIATE_TEST_SUITE_P(Paths, RelativePathTest,
                         testing::Values(RelCase{"/p/web/lib", "/p/build/app", "../../build/app"},
                                         RelCase{"/p/web/lib", "/p/web/lib/bin/app", "bin/app"},
                                         RelCase{"/p/web/lib", "/opt/app", "../../../opt/app"},
                                         RelCase{"/p/web/lib", "/p/web/lib", "."},
                                         RelCase{"/p/web/lib", "/p/web", ".."},
                                         RelCase{"/p/web/lib", "/p/web/library", "../library"},
                                         RelCase{"/", "/opt/app", "opt/app"},
                                         RelCase{"/p/lib", "/", "../.."}));

// Each call has one relative and one absolute path, so the check on either argument is tested by
// itself.
TEST(RelativePathTest, RefusesRelativePaths) {
  EXPECT_FALSE(RelativePath("lib", "/opt/app").ok());
  EXPECT_FALSE(RelativePath("/lib", "app").ok());
}

TEST(RangeStringMapTest, VisitsInByteOrderAndStopsAtFirstError) {
  // Byte order puts capitals before small letters, so "Linux/x" comes ahead of "darwin/amd64".
  const std::map<std::string, std::string> entries = {
      {"linux/arm64", "3"}, {"darwin/amd64", "1"}, {"Linux/x", "0"}, {"linux/amd64", "2"}};
  std::vector<std::string> seen;
  absl::Status status =
      rangeStringMap(entries, [&](const std::string& key, const std::string& value) {
        seen.push_back(key + "=" + value);
        // The key is recorded before the error is returned, so the failing entry is in the list
        // while "linux/arm64", which sorts after it, is never visited. The caller gets the
        // callback's own error back.
        return key == "linux/amd64" ? absl::NotFoundError("stop") : absl::OkStatus();
      });
  EXPECT_EQ(status, absl::NotFoundError("stop"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Linux/x=0", "darwin/amd64=1", "linux/amd64=2"}));
}

TEST(MD5FileTest, DigestsContentInLowerCaseHex) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "abc", "abc");
  // Larger than one read, so the digest is fed in pieces.
  WriteFile(dir / "large", std::string(200000, 'a'));
  // An empty file is not an error; it has a digest like any other.
  EXPECT_EQ(*MD5File(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*MD5File(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*MD5File(dir / "large"), "561b1994f6baacd6e5eaf4baaa12849f");
  EXPECT_FALSE(MD5File(dir / "absent").ok());
  EXPECT_FALSE(MD5File(dir.path()).ok());  // a directory cannot be read to its end
}

// A scratch tree: the lib directory at ROOT/web/lib and one executable per platform.
class DialAppTest : public testing::Test {
 protected:
  // Each executable has its own content, so a digest put under the wrong platform would show. The
  // linux/amd64 one lies inside the lib directory and the others outside it, which gives relative
  // paths that go down as well as up.
  void SetUp() override {
    WriteFile(dir_ / "build/darwin/app", "orbel for darwin/amd64\n");
    WriteFile(dir_ / "web/lib/bin/app", "orbel for linux/amd64\n");
    WriteFile(dir_ / "build/linux-arm64/app", "orbel for linux/arm64\n");
  }
  std::string lib() const { return dir_ / "web/lib"; }

  // googletest builds a new fixture for each test, so each one starts from a fresh tree.
  TempDir dir_;
};

TEST_F(DialAppTest, NoImplementors) {
  OrbelIndex index;
  // Permissions are rendered even with no platform listed, and this one holds spaces and double
  // quotes.
  index.Permissions = {"root", "Net Access \"x\""};
  Generator generator(index, true);
  ASSERT_TRUE(generator.GenDialApp(lib()).ok());
  EXPECT_EQ(ReadFile(lib() + "/zdialapp.js"), Golden("zdialapp_no_implementors.js"));
}

TEST_F(DialAppTest, PlatformsSortedWithRelativePathsAndNoPermissions) {
  OrbelIndex index;
  // Given out of order on purpose; the output has to be sorted by platform.
  index.Implementors = {{"linux/arm64", dir_ / "build/linux-arm64/app"},
                        {"darwin/amd64", dir_ / "build/darwin/app"},
                        {"linux/amd64", dir_ / "web/lib/bin/app"}};
  Generator generator(index, true);
  // An earlier, long output is already in place. It must be replaced in full, since any "x" left
  // over would break the comparison.
  WriteFile(lib() + "/zdialapp.js", std::string(5000, 'x'));
  ASSERT_TRUE(generator.GenDialApp(lib()).ok());
  EXPECT_EQ(ReadFile(lib() + "/zdialapp.js"), Golden("zdialapp_platforms.js"));
}

TEST_F(DialAppTest, AbsolutePathsWithoutRel) {
  OrbelIndex index;
  index.Implementors = {{"linux/amd64", dir_ / "web/lib/bin/app"}};
  index.Permissions = {"root"};
  Generator generator(index, false);
  ASSERT_TRUE(generator.GenDialApp(lib()).ok());
  // The scratch directory differs from run to run, so the golden file holds @ROOT@ where the
  // absolute path goes.
  EXPECT_EQ(ReadFile(lib() + "/zdialapp.js"),
            ReplaceAll(Golden("zdialapp_absolute.js"), "@ROOT@", dir_.path()));
}

// The dial module's declarations do not depend on the index: one text for every app.
TEST_F(DialAppTest, DeclarationsBesideTheDialModule) {
  OrbelIndex index;
  index.Implementors = {{"linux/amd64", dir_ / "web/lib/bin/app"}};
  Generator generator(index, true);
  WriteFile(lib() + "/zdialapp.d.ts", std::string(5000, 'x'));
  ASSERT_TRUE(generator.GenDialAppTypes(lib()).ok());
  EXPECT_EQ(ReadFile(lib() + "/zdialapp.d.ts"), Golden("zdialapp.d.ts"));
  EXPECT_FALSE(generator.GenDialAppTypes(lib() + "/bin/app/lib").ok());
}

TEST_F(DialAppTest, CreatesMissingLibDirectory) {
  Generator generator(OrbelIndex{}, true);
  // Neither "fresh" nor "lib" exists, so more than one level has to be created.
  ASSERT_TRUE(generator.GenDialApp(dir_ / "fresh/lib").ok());
  EXPECT_FALSE(ReadFile(dir_ / "fresh/lib/zdialapp.js").empty());
}

TEST_F(DialAppTest, MissingExecutableLeavesNoFile) {
  OrbelIndex index;
  // darwin/amd64 sorts first and has its file, so the failure comes only at the second platform,
  // when one entry could already be rendered. Nothing of it may reach the disk.
  index.Implementors = {{"darwin/amd64", dir_ / "build/darwin/app"},
                        {"linux/amd64", dir_ / "build/absent"}};
  Generator generator(index, true);
  absl::Status status = generator.GenDialApp(lib());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find(dir_ / "build/absent"), std::string::npos) << status;
  EXPECT_FALSE(std::filesystem::exists(lib() + "/zdialapp.js"));

  // A failed run must also keep the module of an earlier one, so the old file may not be opened
  // for writing until every entry has been rendered.
  WriteFile(lib() + "/zdialapp.js", "previous run");
  EXPECT_FALSE(generator.GenDialApp(lib()).ok());
  EXPECT_EQ(ReadFile(lib() + "/zdialapp.js"), "previous run");
}

TEST(RenderTest, OneAppAndPermissions) {
  TempDir dir;
  WriteFile(dir / "app", "abc");
  std::string out;
  // The platform's slash becomes an underscore to make the binding name. The third argument is the
  // file that is hashed, and the fourth is the path written into the import; the two need not
  // agree.
  ASSERT_TRUE(RenderOneApp(out, "windows/386", dir / "app", "x/app").ok());
  EXPECT_EQ(out,
            "import windows_386 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!x/app';\n"
            "progInfos[\"windows/386\"] = {\n"
            "  path: windows_386,\n"
            "  hash: \"900150983cd24fb0d6963f7d28e17f72\",\n"
            "}\n");
  // A failed call appends nothing, so the caller's text stays as it was.
  std::string untouched = "before\n";
  EXPECT_FALSE(RenderOneApp(untouched, "linux/amd64", dir / "absent", "absent").ok());
  EXPECT_EQ(untouched, "before\n");

  std::string permissions;
  RenderPermissions(permissions, {"a b", "c'd"});
  EXPECT_EQ(permissions, "let permissions = [\n  'a b',\n  'c\\'d',\n]\n");
}

// Names from the index file are the developer's texts, never code: each is written as a
// literal that holds exactly it, and each platform gets a binding of its own.
TEST(RenderTest, TextsFromTheIndexBecomeSafeLiterals) {
  std::string permissions;
  RenderPermissions(permissions, {"it's", "</script><script>alert(1)</script>", "back\\slash",
                                  "line\nbreak\u2028"});
  EXPECT_EQ(permissions,
            "let permissions = [\n"
            "  'it\\'s',\n"
            "  '\\u003c/script>\\u003cscript>alert(1)\\u003c/script>',\n"
            "  'back\\\\slash',\n"
            "  'line\\nbreak\\u2028',\n"
            "]\n");

  TempDir dir;
  WriteFile(dir / "app", "abc");
  // Carries the binding names already taken from one call to the next. "linux/amd64" takes
  // linux_amd64, so the platform "linux_amd64" has to fall back to orbel_program_1; the third name
  // cannot be made an identifier and gets orbel_program_2. The progInfos keys keep the original
  // names.
  std::set<std::string> used;
  std::string out;
  ASSERT_TRUE(RenderOneApp(out, "linux/amd64", dir / "app", "it's/app", used).ok());
  ASSERT_TRUE(RenderOneApp(out, "linux_amd64", dir / "app", "app", used).ok());
  ASSERT_TRUE(RenderOneApp(out, "x\"];alert(1);//", dir / "app", "app", used).ok());
  EXPECT_EQ(
      out,
      "import linux_amd64 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!it\\'s/app';\n"
      "progInfos[\"linux/amd64\"] = {\n"
      "  path: linux_amd64,\n"
      "  hash: \"900150983cd24fb0d6963f7d28e17f72\",\n"
      "}\n"
      "import orbel_program_1 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!app';\n"
      "progInfos[\"linux_amd64\"] = {\n"
      "  path: orbel_program_1,\n"
      "  hash: \"900150983cd24fb0d6963f7d28e17f72\",\n"
      "}\n"
      "import orbel_program_2 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!app';\n"
      "progInfos[\"x\\\"];alert(1);//\"] = {\n"
      "  path: orbel_program_2,\n"
      "  hash: \"900150983cd24fb0d6963f7d28e17f72\",\n"
      "}\n");
}

// A module that binds a reserved word does not load; such a platform name gets a numbered
// binding like any other name that is no identifier.
TEST(RenderTest, ReservedWordPlatformsGetNumberedBindings) {
  TempDir dir;
  WriteFile(dir / "app", "abc");
  std::set<std::string> used;
  std::string out;
  ASSERT_TRUE(RenderOneApp(out, "with", dir / "app", "app", used).ok());
  ASSERT_TRUE(RenderOneApp(out, "yield", dir / "app", "app", used).ok());
  EXPECT_EQ(
      out,
      "import orbel_program_0 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!app';\n"
      "progInfos[\"with\"] = {\n"
      "  path: orbel_program_0,\n"
      "  hash: \"900150983cd24fb0d6963f7d28e17f72\",\n"
      "}\n"
      "import orbel_program_1 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!app';\n"
      "progInfos[\"yield\"] = {\n"
      "  path: orbel_program_1,\n"
      "  hash: \"900150983cd24fb0d6963f7d28e17f72\",\n"
      "}\n");
}

}  // namespace
}  // namespace orbelgen

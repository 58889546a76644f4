/*
 * Checks how the JSON of an index file becomes an OrbelIndex and how the paths in it are joined,
 * cleaned and made absolute. The table tests write JSON into a scratch directory, load it with
 * NewOrbelIndex and compare the fields, putting the scratch root in front of the expected paths
 * because it is known only at run time. A second table holds input that must be refused, and
 * single tests cover a missing file, an index named by a relative path and the order of Deps.
 */
#include "orbelgen/index.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_util.h"

namespace orbelgen {
namespace {

using orbel_test::TempDir;
using orbel_test::WriteFile;
using Map = std::map<std::string, std::string>;
using List = std::vector<std::string>;

// `base` is the directory a relative `path` is joined to; the "/abs//dir/./a.proto" case expects
// an absolute `path` to drop it altogether.
struct PathCase {
  std::string base;
  std::string path;
  std::string expected;
};

class NormalizeTest : public testing::TestWithParam<PathCase> {};

TEST_P(NormalizeTest, JoinsAndCleans) {
  absl::StatusOr<std::string> normalized = normailizePath(GetParam().base, GetParam().path);
  // Dereferencing a StatusOr that holds an error ends the process, so the test has to stop here on
  // failure instead of going on to the comparison.
  ASSERT_TRUE(normalized.ok()) << normalized.status();
  EXPECT_EQ(*normalized, GetParam().expected);
}

// "/p/q" with "../x/y.proto" joins to "/p/q/../x/y.proto", where ".." takes away "q" and leaves
// "/p/x/y.proto". At the root there is nothing to take away, so "../../a" gives "/a". An empty
// path gives the base itself, a trailing slash is dropped, and "~" is an ordinary directory name.
INSTANTIATE_TEST_SUITE_P(
    Paths, NormalizeTest,
    testing::Values(PathCase{"/p/q", "../x/y.proto", "/p/x/y.proto"}, PathCase{"/p/q", "", "/p/q"},
                    PathCase{"/p/q", "/abs//dir/./a.proto", "/abs/dir/a.proto"},
                    PathCase{"/p/q", "a//b/", "/p/q/a/b"}, PathCase{"/p/q", "~/a", "/p/q/~/a"},
                    PathCase{"/", "../../a", "/a"}, PathCase{"/w", "./a.proto", "/w/a.proto"}));

struct LoadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, or gtest refuses it.
  std::string name;
  std::string json;
  std::string app_name;
  List protos;       // relative to the index file's directory, normalised by the test
  Map implementors;  // values as above
  List permissions;
};

class LoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, ReadsAndNormalises) {
  const LoadCase& c = GetParam();
  TempDir dir;
  // The index sits two levels down so that a case can climb and still end inside the scratch
  // directory: "../../build/app" from p/q gives "/build/app" under its root.
  WriteFile(dir / "p/q/orbel.index", c.json);
  absl::StatusOr<OrbelIndex> index = NewOrbelIndex(dir / "p/q/orbel.index");
  ASSERT_TRUE(index.ok()) << index.status();
  List protos;
  // The expected paths begin with a slash and are appended as they stand; one without it would run
  // into the directory's name.
  for (const std::string& proto : c.protos) protos.push_back(dir.path() + proto);
  Map implementors;
  for (const auto& [platform, path] : c.implementors) implementors[platform] = dir.path() + path;
  EXPECT_EQ(index->Name, c.app_name);
  EXPECT_EQ(index->Protos, protos);
  EXPECT_EQ(index->Implementors, implementors);
  EXPECT_EQ(index->Permissions, c.permissions);
}

// Repeated keys differ by type: in ImplementorsMerged the second object overwrites linux/amd64
// with "b", adds linux/arm64 and keeps darwin/amd64, whereas in LaterListWins the second list
// replaces the first. Keys match in either case, null leaves a field empty, and reading ends with
// the first complete JSON value. An empty proto entry resolves to the index's own directory,
// "/p/q".
INSTANTIATE_TEST_SUITE_P(
    IndexFiles, LoadTest,
    testing::Values(
        LoadCase{"LowerCaseKeys",
                 R"({"name":"demo","protos":["a.proto","../x/y.proto",""],
                     "implementors":{"linux/amd64":"../../build/app"},
                     "permission":["root","net"]})",
                 "demo",
                 {"/p/q/a.proto", "/p/x/y.proto", "/p/q"},
                 {{"linux/amd64", "/build/app"}},
                 {"root", "net"}},
        LoadCase{"CapitalisedKeys",
                 R"({"Name":"demo","Protos":["a.proto"],
                     "IMPLEMENTORS":{"linux/amd64":"bin/app"},"Permission":["root"]})",
                 "demo",
                 {"/p/q/a.proto"},
                 {{"linux/amd64", "/p/q/bin/app"}},
                 {"root"}},
        LoadCase{"PermissionsPluralIgnored",
                 R"({"protos":["a.proto"],"permissions":["root"]})",
                 "",
                 {"/p/q/a.proto"},
                 {},
                 {}},
        LoadCase{"SecondObjectIgnored",
                 R"({"protos":["a.proto"]} {"protos":["b.proto"]})",
                 "",
                 {"/p/q/a.proto"},
                 {},
                 {}},
        LoadCase{"StrayTextIgnored", "  {\"name\":\"x\"} this is not JSON", "x", {}, {}, {}},
        LoadCase{"ImplementorsMerged",
                 R"({"implementors":{"linux/amd64":"a","darwin/amd64":"d"},
                     "implementors":{"linux/amd64":"b","linux/arm64":"c"}})",
                 "",
                 {},
                 {{"darwin/amd64", "/p/q/d"}, {"linux/amd64", "/p/q/b"}, {"linux/arm64", "/p/q/c"}},
                 {}},
        LoadCase{"LaterListWins",
                 R"({"protos":["a.proto"],"protos":["b.proto"]})",
                 "",
                 {"/p/q/b.proto"},
                 {},
                 {}},
        LoadCase{"NullFieldsStayEmpty",
                 R"({"name":null,"protos":null,"implementors":null,"permission":null})",
                 "",
                 {},
                 {},
                 {}},
        LoadCase{"UnknownKeysSkipped",
                 R"({"other":{"deep":[1,{"x":null}]},"name":"n"})",
                 "n",
                 {},
                 {},
                 {}},
        LoadCase{"NullTopLevel", "null", "", {}, {}, {}},
        LoadCase{"EmptyObject", "{}", "", {}, {}, {}}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

struct BadCase {
  std::string name;
  std::string json;
};

class BadIndexTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadIndexTest, FailsToLoad) {
  TempDir dir;
  WriteFile(dir / "orbel.index", GetParam().json);
  absl::StatusOr<OrbelIndex> index = NewOrbelIndex(dir / "orbel.index");
  EXPECT_FALSE(index.ok());
  EXPECT_FALSE(index.status().message().empty());
}

// NumberInList begins with a valid entry, yet the whole load fails instead of giving a shorter
// list. Empty shows that a file without a JSON value is an error, unlike "null" and "{}", which
// load as an empty index.
INSTANTIATE_TEST_SUITE_P(IndexFiles, BadIndexTest,
                         testing::Values(BadCase{"TextForList", R"({"protos":"a.proto"})"},
                                         BadCase{"NumberInList", R"({"protos":["a.proto",1]})"},
                                         BadCase{"ListForMap", R"({"implementors":["a"]})"},
                                         BadCase{"NumberForText", R"({"name":3})"},
                                         BadCase{"TopLevelArray", R"(["a.proto"])"},
                                         BadCase{"TopLevelText", R"("a.proto")"},
                                         BadCase{"Truncated", R"({"protos":["a.proto")"},
                                         BadCase{"SyntaxError", R"({"protos" ["a.proto"]})"},
                                         BadCase{"Empty", ""}),
                         [](const testing::TestParamInfo<BadCase>& info) {
                           return info.param.name;
                         });

TEST(NewOrbelIndexTest, MissingFileFails) {
  TempDir dir;
  EXPECT_FALSE(NewOrbelIndex(dir / "absent.index").ok());
}

TEST(NewOrbelIndexTest, RelativeIndexPathResolvesAgainstWorkingDirectory) {
  TempDir dir;
  WriteFile(dir / "sub/app.index", R"({"protos":["a.proto"]})");
  const std::string previous = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  absl::StatusOr<OrbelIndex> index = NewOrbelIndex("sub/app.index");
  // The working directory belongs to the whole process, and a failed ASSERT returns at once, so
  // the change is undone before the result is checked.
  ASSERT_EQ(chdir(previous.c_str()), 0);
  ASSERT_TRUE(index.ok()) << index.status();
  EXPECT_EQ(index->Protos, List{dir / "sub/a.proto"});
}

// Repeats are kept, both among the protos and where two platforms share an executable. As both
// platforms have the same path here, the result doesn't show which one comes first.
TEST(DepsTest, ProtosThenExecutablesWithDuplicates) {
  OrbelIndex index;
  index.Protos = {"/w/b.proto", "/w/a.proto", "/w/b.proto"};
  index.Implementors = {{"linux/amd64", "/w/app"}, {"darwin/amd64", "/w/app"}};
  EXPECT_EQ(index.Deps(), (List{"/w/b.proto", "/w/a.proto", "/w/b.proto", "/w/app", "/w/app"}));
}

}  // namespace
}  // namespace orbelgen

// The orbelgen program as a build runs it: exit statuses, what goes to which stream, and
// the modes that need no outside tools.
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbelgen/flags.h"
#include "test_util.h"

namespace {

using orbel_test::ReadFile;
using orbel_test::RunProgram;
using orbel_test::RunResult;
using orbel_test::TempDir;
using orbel_test::WriteFile;
using testing::HasSubstr;

// The path comes from the build. It is also what Usage is given below, because the program prints
// its usage text under the name it was started with.
const std::string kBinary = ORBELGEN_BINARY;

TEST(CommandLineTest, HelpWritesUsageAndFails) {
  TempDir dir;
  RunResult result = RunProgram(kBinary, {"-help"}, dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, orbelgen::Usage(kBinary));
  // The comparison above uses the library's own Usage, so a wrong text would match itself. This
  // fixed piece does not depend on it.
  EXPECT_THAT(result.err, HasSubstr("(default \"orbel.index\")"));
}

// The directory has no orbel.index, so a program that opened the index first would complain about
// that file. The valid -dep in front does not save the line: the later unknown flag still fails
// it.
TEST(CommandLineTest, UnknownFlagFailsBeforeReadingAnything) {
  TempDir dir;
  RunResult result = RunProgram(kBinary, {"-dep", "-verbose"}, dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "flag provided but not defined: -verbose\n" + orbelgen::Usage(kBinary));
}

TEST(CommandLineTest, DepListsFilesWhetherOrNotTheyExist) {
  TempDir dir;
  WriteFile(dir / "w/orbel.index",
            R"({"protos":["a.proto","../x/<b>.proto"],"implementors":{"linux/amd64":"bin/app"}})");
  RunResult result = RunProgram(kBinary, {"-dep"}, dir / "w");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "[\"" + dir.path() + "/w/a.proto\",\"" + dir.path() +
                            "/x/\\u003cb\\u003e.proto\",\"" + dir.path() + "/w/bin/app\"]\n");
  EXPECT_EQ(result.err, "");
}

TEST(CommandLineTest, DepOfEmptyIndexIsNull) {
  TempDir dir;
  WriteFile(dir / "sub/app.index", R"({"protos":[],"implementors":{}})");
  RunResult result = RunProgram(kBinary, {"--index", "sub/app.index", "--dep"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // An empty list is written as null and not as [], so whatever reads the listing has to accept
  // both forms.
  EXPECT_EQ(result.out, "null\n");
}

TEST(CommandLineTest, MissingIndexFailsInBothModes) {
  TempDir dir;
  // The first round asks for the listing and the second, with no flags, generates. Both need the
  // index.
  for (const auto& args : {std::vector<std::string>{"-dep"}, std::vector<std::string>{}}) {
    RunResult result = RunProgram(kBinary, args, dir.path());
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
  }
  // The generating run must fail before it creates its output directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "lib"));
}

TEST(CommandLineTest, BadIndexFails) {
  TempDir dir;
  // This is valid JSON of the wrong shape: "protos" is a text where a list is needed.
  WriteFile(dir / "orbel.index", R"({"protos":"a.proto"})");
  RunResult result = RunProgram(kBinary, {"-dep"}, dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err, "");
}

// "-rel false -dep": parsing stops at "false", so this generates (no listing on standard
// output) and the dial module names the executable by a relative path.
TEST(CommandLineTest, RelFalseWithoutEqualsGenerates) {
  TempDir dir;
  WriteFile(dir / "bin/app", "orbel for linux/amd64\n");
  WriteFile(dir / "orbel.index", R"({"implementors":{"linux/amd64":"bin/app"}})");
  RunResult result = RunProgram(kBinary, {"-rel", "false", "-dep"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // The module lies in lib/, so bin/app beside it is reached as ../bin/app. The hash is the MD5 of
  // the bytes written to bin/app above, and changing that text changes the digest.
  EXPECT_THAT(ReadFile(dir / "lib/zdialapp.js"),
              HasSubstr("outputPath=orbels!../bin/app';\n"
                        "progInfos[\"linux/amd64\"] = {\n"
                        "  path: linux_amd64,\n"
                        "  hash: \"88d4396355c74a4505707f44df266727\",\n"));
}

TEST(CommandLineTest, RelFalseWithEqualsWritesAbsolutePaths) {
  TempDir dir;
  WriteFile(dir / "bin/app", "orbel for linux/amd64\n");
  WriteFile(dir / "orbel.index", R"({"implementors":{"linux/amd64":"bin/app"}})");
  // The value has to be joined with "=" because a boolean flag does not take the next argument.
  // The relative -out puts the module under web/lib, yet the executable is named by its full path.
  RunResult result = RunProgram(kBinary, {"-rel=false", "-out", "web"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(ReadFile(dir / "web/lib/zdialapp.js"),
              HasSubstr("outputPath=orbels!" + dir.path() + "/bin/app';\n"));
}

// The dial module with its declarations, and the lib's package.json that lets a bundler read it as
// the ES module it is whatever the app's own package.json says.
TEST(CommandLineTest, NoProtosWritesOnlyTheDialModuleItsTypesAndTheLibPackage) {
  TempDir dir;
  WriteFile(dir / "orbel.index", R"({"permission":["root"]})");
  RunResult result = RunProgram(kBinary, {"-out=" + dir.path() + "/out"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");  // no "Generating" line
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "out")) {
    written.push_back(entry.path().lexically_relative(dir / "out").string());
  }
  EXPECT_THAT(written, testing::UnorderedElementsAre("lib", "lib/zdialapp.js", "lib/zdialapp.d.ts",
                                                     "lib/package.json"));
  EXPECT_THAT(ReadFile(dir / "out/lib/package.json"), testing::Not(HasSubstr("\"type\"")));
}

TEST(CommandLineTest, ParseFailureStopsBeforeAnyTool) {
  TempDir dir;
  // The message has no name, so the error falls on the second line, which the ":2:" below checks.
  WriteFile(dir / "api/Bad.proto", "syntax = \"proto3\";\nmessage {\n");
  WriteFile(dir / "orbel.index", R"({"protos":["api/Bad.proto"]})");
  RunResult result = RunProgram(kBinary, {}, dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr(dir.path() + "/api/Bad.proto:2:"));
  // No lib directory may be left behind by a run that fails while parsing.
  EXPECT_FALSE(std::filesystem::exists(dir / "lib"));
}

TEST(CommandLineTest, MissingExecutableEndsRunWithoutDialModule) {
  TempDir dir;
  WriteFile(dir / "orbel.index", R"({"implementors":{"linux/amd64":"bin/absent"}})");
  RunResult result = RunProgram(kBinary, {}, dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_THAT(result.err, HasSubstr(dir.path() + "/bin/absent"));
  EXPECT_FALSE(std::filesystem::exists(dir / "lib/zdialapp.js"));
  EXPECT_FALSE(std::filesystem::exists(dir / "lib/zdialapp.d.ts"));
}

}  // namespace

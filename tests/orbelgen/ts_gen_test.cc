#include "orbelgen/ts_gen.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace orbelgen {
namespace {

using orbel_test::TempDir;
using orbel_test::WriteFile;
using testing::HasSubstr;
using testing::StartsWith;

struct NameCase {
  std::string path;
  std::string base;
  std::string stem;
};

class ProtoNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ProtoNameTest, BaseNameAndStem) {
  EXPECT_EQ(ProtoBaseName(GetParam().path), GetParam().base);
  EXPECT_EQ(ProtoFileStem(GetParam().path), GetParam().stem);
}

// The stem keeps its case and loses only a lower-case ".proto", so "Loud.PROTO" stays whole as a
// stem. A single suffix is removed: "a.proto.proto" gives "a.proto". Folder names play no part,
// even "dir.proto", and a file called just ".proto" leaves both names empty.
INSTANTIATE_TEST_SUITE_P(
    Names, ProtoNameTest,
    testing::Values(NameCase{"/src/api/Greeter.proto", "greeter", "Greeter"},
                    NameCase{"/src/report.proto", "report", "report"},
                    NameCase{"/src/a.proto.proto", "a.proto", "a.proto"},
                    NameCase{"/src/NoSuffix", "nosuffix", "NoSuffix"},
                    NameCase{"Bare.proto", "bare", "Bare"},
                    // Lower-casing comes first, so the suffix is found in any case.
                    NameCase{"/src/Loud.PROTO", "loud", "Loud.PROTO"},
                    NameCase{"/src/ÉCOLE.proto", "école", "ÉCOLE"},
                    NameCase{"/src/ΔΕΛΤΑ.proto", "δελτα", "ΔΕΛΤΑ"},
                    NameCase{"/src/dir.proto/x.proto", "x", "x"}, NameCase{"/src/.proto", "", ""}));

// Parsing is done relative to the working directory, so each test runs in its own.
class ProtoParserTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Fixture members are destroyed after TearDown, so the process has already left the scratch
  // directory when the destructor of `dir_` runs.
  void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }

  // Passes an absolute path, so a test can change the working directory and still parse the same
  // file; only the lookup of imports is then affected.
  absl::StatusOr<std::unique_ptr<ParsedProto>> Parse(const std::string& relative) {
    return parser_.Parse(dir_ / relative);
  }

  TempDir dir_;
  std::string previous_;
  ProtoParser parser_;
};

TEST_F(ProtoParserTest, GivesPackageMessagesAndServices) {
  WriteFile(dir_ / "api/Greeter.proto", R"(syntax = "proto3";
package demo.v1;
import "google/protobuf/empty.proto";
message Hello { string name = 1; }
service Greeter {
  rpc Say(Hello) returns (google.protobuf.Empty);
  rpc Chat(stream Hello) returns (stream Hello);
}
)");
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = Parse("api/Greeter.proto");
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  const google::protobuf::FileDescriptor& file = *(*parsed)->file();
  // The parsed file is named by the full path given to the parser, whereas an import keeps the
  // name in its import statement, as "sub/c.proto" does in a later test.
  EXPECT_EQ(file.name(), dir_ / "api/Greeter.proto");
  EXPECT_EQ(file.package(), "demo.v1");
  ASSERT_EQ(file.service_count(), 1);
  EXPECT_TRUE(file.service(0)->method(1)->client_streaming());
  EXPECT_TRUE(file.service(0)->method(1)->server_streaming());
}

TEST_F(ProtoParserTest, SyntaxErrorGivesFileLineAndColumn) {
  WriteFile(dir_ / "bad.proto", "syntax = \"proto3\";\nmessage A {\n  string x = ;\n}\n");
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = Parse("bad.proto");
  ASSERT_FALSE(parsed.ok());
  // Line and column count from 1: in "  string x = ;" the semicolon is the 14th character.
  EXPECT_THAT(std::string(parsed.status().message()), StartsWith(dir_ / "bad.proto:3:14: "));
}

TEST_F(ProtoParserTest, UnresolvedTypeFails) {
  WriteFile(dir_ / "a.proto", "syntax = \"proto3\";\nmessage A {\n  Missing m = 1;\n}\n");
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = Parse("a.proto");
  ASSERT_FALSE(parsed.ok());
  // The position is that of the type's name, which two spaces of indentation put in column 3.
  EXPECT_THAT(std::string(parsed.status().message()), StartsWith(dir_ / "a.proto:3:3: "));
  EXPECT_THAT(std::string(parsed.status().message()), HasSubstr("Missing"));
}

TEST_F(ProtoParserTest, MissingFileFails) {
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = Parse("absent.proto");
  ASSERT_FALSE(parsed.ok());
  // There is no text to point into, so the message goes straight from the path to the reason,
  // without line and column.
  EXPECT_THAT(std::string(parsed.status().message()), StartsWith(dir_ / "absent.proto: "));
}

// Imports are found as protoc finds them with -I set to the proto's folder, whatever the
// working directory; an import found only relative to the working directory still is.
TEST_F(ProtoParserTest, ImportsResolveUnderTheProtosFolderThenTheWorkingDirectory) {
  WriteFile(dir_ / "protos/b.proto", "syntax = \"proto3\";\nmessage B {}\n");
  WriteFile(dir_ / "protos/sub/c.proto",
            "syntax = \"proto3\";\nimport \"b.proto\";\nmessage C { B b = 1; }\n");
  WriteFile(dir_ / "protos/a.proto",
            "syntax = \"proto3\";\nimport \"b.proto\";\nimport \"sub/c.proto\";\n"
            "message A { B b = 1; C c = 2; }\n");
  WriteFile(dir_ / "shared/d.proto", "syntax = \"proto3\";\nmessage D {}\n");
  WriteFile(dir_ / "protos/e.proto",
            "syntax = \"proto3\";\nimport \"shared/d.proto\";\nmessage E { D d = 1; }\n");

  absl::StatusOr<std::unique_ptr<ParsedProto>> from_parent = Parse("protos/a.proto");
  ASSERT_TRUE(from_parent.ok()) << from_parent.status();
  EXPECT_EQ((*from_parent)->file()->dependency(1)->name(), "sub/c.proto");
  EXPECT_TRUE(Parse("protos/e.proto").ok());

  ASSERT_EQ(chdir((dir_ / "protos").c_str()), 0);
  absl::StatusOr<std::unique_ptr<ParsedProto>> from_own_dir = Parse("protos/a.proto");
  EXPECT_TRUE(from_own_dir.ok()) << from_own_dir.status();
  absl::StatusOr<std::unique_ptr<ParsedProto>> missing = Parse("protos/e.proto");
  ASSERT_FALSE(missing.ok());
  // The importing file and line come first, then what could not be opened and where it
  // was looked for.
  EXPECT_EQ(missing.status().message(), dir_ / "protos/e.proto" +
                                            ":2:1: Import \"shared/d.proto\" was not found or had "
                                            "errors. shared/d.proto: No such file or directory "
                                            "(looked for " +
                                            dir_ / "protos/shared/d.proto" +
                                            " and shared/d.proto)");
}

TEST_F(ProtoParserTest, ImportedFilesUnderTheProtosFolderEachAfterItsOwnImports) {
  WriteFile(dir_ / "api/Common.proto", "syntax = \"proto3\";\nmessage Common {}\n");
  WriteFile(dir_ / "api/types/Shape.proto",
            "syntax = \"proto3\";\nimport \"Common.proto\";\nmessage Shape { Common c = 1; }\n");
  WriteFile(dir_ / "api/App.proto", R"(syntax = "proto3";
import "types/Shape.proto";
import "Common.proto";
import "google/protobuf/empty.proto";
message App { Shape s = 1; Common c = 2; google.protobuf.Empty e = 3; }
)");
  WriteFile(dir_ / "api/Alone.proto", "syntax = \"proto3\";\nmessage Alone {}\n");
  absl::StatusOr<std::unique_ptr<ParsedProto>> app = Parse("api/App.proto");
  ASSERT_TRUE(app.ok()) << app.status();
  // App imports Shape before Common, yet Common comes first because Shape itself imports it. It is
  // reached twice and listed once. empty.proto is left out because it doesn't lie under api/, and
  // App.proto is not its own import.
  EXPECT_EQ(ImportedProtoFiles(*(*app)->file(), dir_ / "api"),
            (std::vector<std::string>{"Common.proto", "types/Shape.proto"}));
  absl::StatusOr<std::unique_ptr<ParsedProto>> alone = Parse("api/Alone.proto");
  ASSERT_TRUE(alone.ok()) << alone.status();
  EXPECT_TRUE(ImportedProtoFiles(*(*alone)->file(), dir_ / "api").empty());
}

TEST_F(ProtoParserTest, EachParseStandsAlone) {
  // Two files in different places declaring the same type both parse.
  WriteFile(dir_ / "one/x.proto", "syntax = \"proto3\";\nmessage Same {}\n");
  WriteFile(dir_ / "two/x.proto", "syntax = \"proto3\";\nmessage Same {}\n");
  EXPECT_TRUE(Parse("one/x.proto").ok());
  // A descriptor pool refuses a second definition of the same full name, so this holds only if the
  // second parse doesn't see the types of the first, although both use one parser.
  EXPECT_TRUE(Parse("two/x.proto").ok());
}

}  // namespace
}  // namespace orbelgen

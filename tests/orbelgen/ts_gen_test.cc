#include "orbelgen/ts_gen.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace orbelgen {
namespace {

using orbelgen_test::TempDir;
using orbelgen_test::WriteFile;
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
  void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }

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
  EXPECT_THAT(std::string(parsed.status().message()), StartsWith(dir_ / "bad.proto:3:14: "));
}

TEST_F(ProtoParserTest, UnresolvedTypeFails) {
  WriteFile(dir_ / "a.proto", "syntax = \"proto3\";\nmessage A {\n  Missing m = 1;\n}\n");
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = Parse("a.proto");
  ASSERT_FALSE(parsed.ok());
  EXPECT_THAT(std::string(parsed.status().message()), StartsWith(dir_ / "a.proto:3:3: "));
  EXPECT_THAT(std::string(parsed.status().message()), HasSubstr("Missing"));
}

TEST_F(ProtoParserTest, MissingFileFails) {
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = Parse("absent.proto");
  ASSERT_FALSE(parsed.ok());
  EXPECT_THAT(std::string(parsed.status().message()), StartsWith(dir_ / "absent.proto: "));
}

TEST_F(ProtoParserTest, ImportsResolveAgainstWorkingDirectoryOnly) {
  const std::string sibling = "syntax = \"proto3\";\nmessage B {}\n";
  const std::string importer =
      "syntax = \"proto3\";\nimport \"b.proto\";\nmessage A { B b = 1; }\n";
  WriteFile(dir_ / "protos/b.proto", sibling);
  WriteFile(dir_ / "protos/a.proto", importer);

  absl::StatusOr<std::unique_ptr<ParsedProto>> from_parent = Parse("protos/a.proto");
  ASSERT_FALSE(from_parent.ok());
  EXPECT_THAT(std::string(from_parent.status().message()), HasSubstr("b.proto"));

  ASSERT_EQ(chdir((dir_ / "protos").c_str()), 0);
  absl::StatusOr<std::unique_ptr<ParsedProto>> from_own_dir = Parse("protos/a.proto");
  EXPECT_TRUE(from_own_dir.ok()) << from_own_dir.status();
}

TEST_F(ProtoParserTest, EachParseStandsAlone) {
  // Two files in different places declaring the same type both parse.
  WriteFile(dir_ / "one/x.proto", "syntax = \"proto3\";\nmessage Same {}\n");
  WriteFile(dir_ / "two/x.proto", "syntax = \"proto3\";\nmessage Same {}\n");
  EXPECT_TRUE(Parse("one/x.proto").ok());
  EXPECT_TRUE(Parse("two/x.proto").ok());
}

}  // namespace
}  // namespace orbelgen

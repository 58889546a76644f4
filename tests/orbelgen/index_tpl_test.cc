#include "orbelgen/index_tpl.h"

#include <string>

#include "gtest/gtest.h"
#include "orbelgen/generator.h"
#include "test_util.h"

namespace orbelgen {
namespace {

using orbel_test::ReadFile;
using orbel_test::TempDir;
using orbel_test::WriteFile;

struct LowerCase {
  std::string name;
  std::string expected;
};

class ToLowerTest : public testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerTest, LowersFirstCharacterOnly) {
  EXPECT_EQ(ToLower(GetParam().name), GetParam().expected);
}

// "URLFetch" becomes "uRLFetch", not "urlFetch". The first character is a whole UTF-8 character
// and not a byte: "É" and "Σ" take more than one byte, and lowering a single byte would leave them
// unchanged or broken.
INSTANTIATE_TEST_SUITE_P(Names, ToLowerTest,
                         testing::Values(LowerCase{"", ""}, LowerCase{"SayHello", "sayHello"},
                                         LowerCase{"URLFetch", "uRLFetch"},
                                         LowerCase{"GetInfo", "getInfo"},
                                         LowerCase{"_ping", "_ping"}, LowerCase{"ping", "ping"},
                                         LowerCase{"P", "p"}, LowerCase{"Ébauche", "ébauche"},
                                         LowerCase{"ΣΤ", "σΤ"}));

// The separator stands only between names, so one name has no comma and an empty list gives empty
// text.
TEST(AllMessageTypeTest, JoinsWithCommaAndSpace) {
  indexInfo info;
  EXPECT_EQ(info.AllMessageType(), "");
  info.MessageTypes = {"A"};
  EXPECT_EQ(info.AllMessageType(), "A");
  info.MessageTypes = {"A", "B", "C"};
  EXPECT_EQ(info.AllMessageType(), "A, B, C");
}

struct GoldenCase {
  std::string proto_file;  // written into a scratch directory and parsed from there
  std::string proto_text;
  std::string golden;        // under the golden directory
  std::string types_golden;  // the index.d.ts beside it
};

class LibIndexGoldenTest : public testing::TestWithParam<GoldenCase> {};

TEST_P(LibIndexGoldenTest, MatchesHandWrittenModule) {
  const GoldenCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / c.proto_file, c.proto_text);
  ProtoParser parser;
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = parser.Parse(dir / c.proto_file);
  ASSERT_TRUE(parsed.ok()) << parsed.status();

  Generator generator(OrbelIndex{}, true);
  const std::string out = dir / "lib/x";
  WriteFile(out + "/index.js", "an older, longer module that must be replaced entirely\n");
  absl::Status status = generator.GenLibIndex(*(*parsed)->file(), out);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(ReadFile(out + "/index.js"),
            ReadFile(std::string(ORBELGEN_GOLDEN_DIR) + "/" + c.golden));

  // The declarations name the same functions, messages and enums as the module.
  WriteFile(out + "/index.d.ts", "an older, longer file that must be replaced entirely\n");
  status = generator.GenLibIndexTypes(*(*parsed)->file(), out);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(ReadFile(out + "/index.d.ts"),
            ReadFile(std::string(ORBELGEN_GOLDEN_DIR) + "/" + c.types_golden));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, LibIndexGoldenTest,
    testing::Values(
        // Services sorted by name, the four kinds of method, a bidirectional method followed
        // by another, nested types left out, top-level enums exported apart from the
        // messages, the file name's case kept in imports.
        GoldenCase{"Sorted.proto", R"(syntax = "proto3";
package demo.sorted;
message Ping {
  string text = 1;
  message Inner { int32 n = 1; }
  enum Kind { KIND_A = 0; }
}
enum Mood { CALM = 0; }
message Pong { string text = 1; }
enum Color { RED = 0; }
service Zeta {
  rpc GetInfo(Ping) returns (Pong);
}
service Alpha {
  rpc Chat(stream Ping) returns (stream Pong);
  rpc Watch(Ping) returns (stream Pong);
  rpc Upload(stream Ping) returns (Pong);
  rpc SayHello(Ping) returns (Pong);
}
)",
                   "Sorted_index.js", "Sorted_index.d.ts"},
        GoldenCase{"messages_only.proto", R"(syntax = "proto3";
message Request {}
message Reply {}
message Nothing {}
)",
                   "messages_only_index.js", "messages_only_index.d.ts"},
        // Imported types are not the file's own messages; a service may have no methods.
        GoldenCase{"no_messages.proto", R"(syntax = "proto3";
package idle;
import "google/protobuf/empty.proto";
service Pinger {
  rpc Ping(google.protobuf.Empty) returns (google.protobuf.Empty);
}
service Idle {}
)",
                   "no_messages_index.js", "no_messages_index.d.ts"},
        // Enums named like the module's own bindings, a service's import aliases or the
        // Promise the wrappers make are exported under their names without a clash.
        GoldenCase{"clash.proto", R"(syntax = "proto3";
package clash;
message Req {}
enum ws { WS_A = 0; }
enum defTransport { DT_A = 0; }
enum DialMyApp { DMA_A = 0; }
enum grpc { GRPC_A = 0; }
enum _Shop { SHOP_A = 0; }
enum _ShopClient { SHOP_CLIENT_A = 0; }
enum Promise { PROMISE_A = 0; }
enum Color { RED = 0; }
service Shop {
  rpc Buy(Req) returns (Req);
}
)",
                   "clash_index.js", "clash_index.d.ts"}));

TEST(GenLibIndexTest, UnwritableDirectoryFails) {
  TempDir dir;
  WriteFile(dir / "file", "not a directory");
  WriteFile(dir / "a.proto", "syntax = \"proto3\";\nmessage A {}\n");
  ProtoParser parser;
  absl::StatusOr<std::unique_ptr<ParsedProto>> parsed = parser.Parse(dir / "a.proto");
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  Generator generator(OrbelIndex{}, true);
  EXPECT_FALSE(generator.GenLibIndex(*(*parsed)->file(), dir / "file/lib").ok());
  EXPECT_FALSE(generator.GenLibIndexTypes(*(*parsed)->file(), dir / "file/lib").ok());
}

}  // namespace
}  // namespace orbelgen

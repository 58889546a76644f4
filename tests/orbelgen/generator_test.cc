/*
 * Checks the dependency listing, in which EncodeDeps turns paths into one line of JSON and
 * Generator::ShowFileDeps hands that line to a callback. Escaping is tested on EncodeDeps alone;
 * the ShowFileDeps tests look at order, the number of writes and errors from the callback.
 */
#include "orbelgen/generator.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orbelgen {
namespace {

struct EncodeCase {
  std::string name;
  std::vector<std::string> deps;
  std::string expected;
};

class EncodeDepsTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeDepsTest, WritesCompactEscapedArray) {
  EXPECT_EQ(EncodeDeps(GetParam().deps), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Deps, EncodeDepsTest,
    testing::Values(
        EncodeCase{"Empty", {}, "null\n"}, EncodeCase{"One", {"/w/a.proto"}, "[\"/w/a.proto\"]\n"},
        EncodeCase{"Several", {"/w/a.proto", "/w/bin/app"}, "[\"/w/a.proto\",\"/w/bin/app\"]\n"},
        EncodeCase{"HtmlCharacters", {"/w/<a>&b"}, "[\"/w/\\u003ca\\u003e\\u0026b\"]\n"},
        EncodeCase{"LineSeparators", {"/w/a\u2028b\u2029c"}, "[\"/w/a\\u2028b\\u2029c\"]\n"},
        EncodeCase{"QuoteAndBackslash", {"/w/a\"b\\c"}, "[\"/w/a\\\"b\\\\c\"]\n"},
        EncodeCase{"ControlCharacters",
                   {std::string("/w/\n\r\t\x01\x1f", 8)},
                   "[\"/w/\\n\\r\\t\\u0001\\u001f\"]\n"},
        EncodeCase{"NonAsciiKept", {"/w/é/应用"}, "[\"/w/é/应用\"]\n"},
        EncodeCase{"InvalidByte",
                   {"/w/a\xff"
                    "b"},
                   "[\"/w/a\\ufffdb\"]\n"},
        EncodeCase{"TruncatedSequence", {"/w/\xe2\x82"}, "[\"/w/\\ufffd\\ufffd\"]\n"},
        EncodeCase{"Overlong", {"/w/\xc0\xaf"}, "[\"/w/\\ufffd\\ufffd\"]\n"},
        EncodeCase{"Surrogate", {"/w/\xed\xa0\x80"}, "[\"/w/\\ufffd\\ufffd\\ufffd\"]\n"},
        EncodeCase{"EmptyPath", {""}, "[\"\"]\n"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

TEST(ShowFileDepsTest, WritesOnceInOnePiece) {
  OrbelIndex index;
  index.Protos = {"/w/a.proto"};
  index.Implementors = {{"linux/arm64", "/w/arm"}, {"darwin/amd64", "/w/mac"}};
  Generator generator(index, true);
  std::vector<std::string> pieces;
  absl::Status status = generator.ShowFileDeps([&](std::string_view piece) {
    // The piece is copied, as the view need not outlive the call.
    pieces.emplace_back(piece);
    return absl::OkStatus();
  });
  ASSERT_TRUE(status.ok()) << status;
  // Protos come first, then executables by platform name, so darwin precedes linux although it was
  // given second.
  EXPECT_EQ(pieces, std::vector<std::string>{"[\"/w/a.proto\",\"/w/mac\",\"/w/arm\"]\n"});
}

TEST(ShowFileDepsTest, GivesTheWriteError) {
  Generator generator(OrbelIndex{}, true);
  // The index is empty, yet the callback must still be called, or its error could not come back.
  absl::Status status =
      generator.ShowFileDeps([](std::string_view) { return absl::DataLossError("disk full"); });
  EXPECT_EQ(status, absl::DataLossError("disk full"));
}

}  // namespace
}  // namespace orbelgen

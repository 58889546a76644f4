// The WebSocket transport's pure codecs: header blocks, the call's header set, flag-byte
// request pieces fed in every chunking, and the two-message header and trailer frames.
#include "grpcweb/websocket_codec.h"

#include <gtest/gtest.h>

namespace grpcweb {
namespace {

struct BlockCase {
  std::string name;
  std::string block;
  grpcwire::Fields expected;
};

class HeaderBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(HeaderBlockTest, Parses) {
  auto parsed = ParseWebSocketHeaderBlock(GetParam().block);
  // Has to be an ASSERT: the next line dereferences the result, which holds no list when parsing
  // failed.
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(*parsed, GetParam().expected);
}

const grpcwire::Fields kTwoHeaders = {{"Content-Type", "application/grpc-web+proto"},
                                      {"X-Grpc-Web", "1"}};

INSTANTIATE_TEST_SUITE_P(
    Blocks, HeaderBlockTest,
    ::testing::Values(
        BlockCase{"CrLfWithoutFinalEmptyLine",
                  "content-type: application/grpc-web+proto\r\nx-grpc-web: 1", kTwoHeaders},
        BlockCase{"CrLfWithFinalEmptyLine",
                  "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n\r\n", kTwoHeaders},
        BlockCase{"LfOnly", "content-type: application/grpc-web+proto\nx-grpc-web: 1\n",
                  kTwoHeaders},
        BlockCase{"BlanksAroundValues",
                  "CONTENT-type:\t application/grpc-web+proto \r\nX-GRPC-WEB:1", kTwoHeaders},
        BlockCase{"BytesAfterTheEmptyLineIgnored",
                  "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n\r\nnot a header",
                  kTwoHeaders},
        BlockCase{"RepeatedNamesKeptInOrder",
                  "a: 1\r\nb: 2\r\nA: 3\r\n",
                  {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
        BlockCase{
            "FoldedLineContinuesTheValue", "x-long: one\r\n  two\r\n", {{"X-Long", "one two"}}},
        BlockCase{"EmptyValue", "x-empty:\r\n", {{"X-Empty", ""}}}, BlockCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

// Covers a missing colon, a bad or empty name, a folded line with nothing before it to continue,
// and a NUL or lone CR inside a value. The NUL case passes its length, 6, because the literal
// would otherwise stop at "x: a".
TEST(HeaderBlock, RejectsMalformedLines) {
  for (std::string block : std::vector<std::string>{"no colon here", "content-type: a\r\nbroken",
                                                    " folded-first: 1", "bad name: 1", ": no name",
                                                    std::string("x: a\0b", 6), "x: a\rb\r\n"}) {
    EXPECT_FALSE(ParseWebSocketHeaderBlock(block).ok()) << block;
  }
  auto status = ParseWebSocketHeaderBlock("content-type: a\r\nno colon here\r\n").status();
  // The error quotes the offending line without its line ending.
  EXPECT_EQ(status.message(), "malformed header line \"no colon here\"");
}

TEST(CallHeaderSet, CarriesOnlyTheListedUpgradeHeadersWithAllTheirValues) {
  grpcwire::Fields upgrade = {{"Host", "127.0.0.1:1"},
                              {"u-a", "one"},
                              {"X-Orbel-Remoteaddr", "1.2.3.4:5"},
                              {"Cookie", "c"},
                              {"U-A", "two"}};
  grpcwire::Fields set = CallHeaderSet(upgrade, {});
  EXPECT_EQ(
      set, (grpcwire::Fields{{"X-Orbel-Remoteaddr", "1.2.3.4:5"}, {"U-A", "one"}, {"U-A", "two"}}));
}

TEST(CallHeaderSet, BlockReplacesSameNamedHeadersButNeverTheRemoteAddress) {
  grpcwire::Fields upgrade = {{"X-Orbel-Remoteaddr", "1.2.3.4:5"}, {"U-A", "upgrade"}};
  grpcwire::Fields block = {{"U-A", "block-1"},
                            {"X-Orbel-Remoteaddr", "6.6.6.6:6"},
                            {"Content-Type", "application/grpc-web"},
                            {"U-A", "block-2"}};
  grpcwire::Fields set = CallHeaderSet(upgrade, block);
  EXPECT_EQ(set, (grpcwire::Fields{{"X-Orbel-Remoteaddr", "1.2.3.4:5"},
                                   {"U-A", "block-1"},
                                   {"U-A", "block-2"},
                                   {"Content-Type", "application/grpc-web"}}));
}

TEST(CallHeaderSet, UpgradeOriginWinsOverTheBlocksOrigin) {
  grpcwire::Fields block = {{"Origin", "http://other.example"}};
  EXPECT_EQ(CallHeaderSet({{"origin", "http://127.0.0.1:8080"}}, block),
            (grpcwire::Fields{{"Origin", "http://127.0.0.1:8080"}}));
  // Without an Origin on the upgrade (a local program), the block's stands.
  EXPECT_EQ(CallHeaderSet({}, block), block);
}

// Feeds `messages` to a reader, each split into pieces of `piece` bytes.
std::pair<std::string, int> FeedAll(const std::vector<std::string>& messages, size_t piece) {
  RequestPieceReader reader;
  std::string body;
  int ends = 0;
  for (const std::string& message : messages) {
    auto take = [&](RequestPieceReader::Fed fed) {
      body.append(fed.body);
      // Adds 1 for a piece that reports the end and 0 otherwise, so a marker reported twice would
      // show up in the count.
      ends += fed.end;
    };
    // The loop below would run zero times for an empty message, so it is fed by hand as one final
    // piece.
    if (message.empty()) {
      take(reader.Feed("", true));
      continue;
    }
    for (size_t at = 0; at < message.size(); at += piece) {
      std::string_view part = std::string_view(message).substr(at, piece);
      // The flag tells the reader that the message ends with this piece. For 4 bytes in pieces of
      // 3, it is false at offset 0 and true at offset 3.
      take(reader.Feed(part, at + piece >= message.size()));
    }
  }
  return {body, ends};
}

TEST(RequestPieceReader, DropsFlagBytesAndFindsTheEndMarkerInAnyChunking) {
  // Only the last message, a lone 0x01, is the end marker; 0x01 followed by "def" is data. In
  // pieces of one byte both begin alike, so the reader must look at whether the message ends
  // there. That literal is split because the hex escape would otherwise swallow "def".
  const std::vector<std::string> messages = {std::string("\0abc", 4),
                                             "\x01"
                                             "def",
                                             "", std::string("\x7fgh"), "\x01"};
  for (size_t piece = 1; piece <= 5; ++piece) {
    auto [body, ends] = FeedAll(messages, piece);
    EXPECT_EQ(body, "abcdefgh") << "pieces of " << piece;
    EXPECT_EQ(ends, 1) << "pieces of " << piece;
  }
  // A single byte other than 0x01 is a flag with nothing after it.
  auto [body, ends] = FeedAll({std::string(1, '\0'), "\x02"}, 1);
  EXPECT_EQ(body, "");
  EXPECT_EQ(ends, 0);
}

TEST(BlockFrames, HeaderFrameKeepsNamesAndTrailerFrameLowersThem) {
  BlockFrame header = HeaderFrame({{"X-B", "2"}, {"Content-Type", "application/grpc"}});
  // Content-Type comes out ahead of X-B although it was given second: the block is sorted by name.
  EXPECT_EQ(header.block, "Content-Type: application/grpc\r\nX-B: 2\r\n");
  // The prefix is 0x80 and a four-byte big-endian length. This block has 40 bytes, so the last
  // byte alone holds the length; that shortcut works only below 256. The count of 4 keeps the NULs
  // in the string.
  EXPECT_EQ(header.prefix, std::string("\x80\0\0\0", 4) + static_cast<char>(header.block.size()));

  BlockFrame trailer = TrailerFrameMessages({{"grpc-status", "0"}, {"X-Trailer", "t"}});
  EXPECT_EQ(trailer.block, "grpc-status: 0\r\nx-trailer: t\r\n");
  EXPECT_EQ(trailer.prefix, std::string("\x80\0\0\0", 4) + static_cast<char>(trailer.block.size()));
}

}  // namespace
}  // namespace grpcweb

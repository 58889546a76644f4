#include "grpcwire/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace grpcwire {
namespace {

using namespace std::string_literals;

std::string Framed(std::string_view message) {
  return FramePrefix(message.size()) + std::string(message);
}

std::vector<std::string> DrainAll(Deframer& deframer) {
  std::vector<std::string> messages;
  while (auto message = deframer.Next()) messages.push_back(*message);
  return messages;
}

TEST(Deframer, SplitsMessagesFedOneByteAtATime) {
  std::string stream = Framed("hello") + Framed("") + Framed(std::string(300, 'x'));
  Deframer deframer;
  for (char c : stream) {
    ASSERT_TRUE(deframer.Feed(std::string_view(&c, 1)).ok());
  }
  EXPECT_TRUE(deframer.AtBoundary());
  EXPECT_EQ(DrainAll(deframer), (std::vector<std::string>{"hello", "", std::string(300, 'x')}));
}

TEST(Deframer, SplitsMessagesFedInOnePiece) {
  Deframer deframer;
  ASSERT_TRUE(deframer.Feed(Framed("a") + Framed("bc") + "\0\0\0"s).ok());
  EXPECT_FALSE(deframer.AtBoundary());
  EXPECT_EQ(DrainAll(deframer), (std::vector<std::string>{"a", "bc"}));
}

// A reader that takes messages while more keep coming gets every one, in order.
TEST(Deframer, KeepsTheOrderWhileTheReaderLagsBehind) {
  Deframer deframer;
  std::vector<std::string> read;
  int fed = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(deframer.Feed(Framed(std::to_string(fed++))).ok());
    for (int i = 0; i < 90; ++i) read.push_back(*deframer.Next());
    EXPECT_EQ(deframer.ready(), static_cast<size_t>(10 * (round + 1)));
  }
  for (const std::string& message : DrainAll(deframer)) read.push_back(message);
  ASSERT_EQ(read.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(read[i], std::to_string(i));
}

TEST(Deframer, RefusesMessageOverLimitFromItsPrefix) {
  Deframer deframer(10);
  EXPECT_TRUE(deframer.Feed(Framed(std::string(10, 'a'))).ok());
  absl::Status status = deframer.Feed(FramePrefix(11));
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  // Stays failed.
  EXPECT_EQ(deframer.Feed(Framed("a")).code(), absl::StatusCode::kResourceExhausted);
}

TEST(Deframer, DefaultLimitIsFourMebibytes) {
  Deframer deframer;
  EXPECT_TRUE(deframer.Feed(FramePrefix(kMaxMessageBytes)).ok());
  Deframer over;
  EXPECT_EQ(over.Feed(FramePrefix(kMaxMessageBytes + 1)).code(),
            absl::StatusCode::kResourceExhausted);
}

TEST(Deframer, RefusesCompressedFlag) {
  Deframer deframer;
  std::string frame = Framed("abc");
  frame[0] = 1;
  EXPECT_EQ(deframer.Feed(frame).code(), absl::StatusCode::kInternal);
}

TEST(FramePrefix, IsFlagAndBigEndianLength) {
  EXPECT_EQ(FramePrefix(0x01020304), std::string("\0\x01\x02\x03\x04", 5));
}

}  // namespace
}  // namespace grpcwire

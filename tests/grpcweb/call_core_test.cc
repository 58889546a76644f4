// The helpers every transport's call shares.
#include "grpcweb/call_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace grpcweb {
namespace {

// A response message goes out from the buffer the handler gave, not from a copy of it.
TEST(MovedPiecesTest, TakesEachStringsOwnBufferInOrder) {
  std::string prefix = "prefix";
  std::string message(16 * 1024, 'm');
  const char* message_bytes = message.data();
  std::vector<std::string> pieces =
      MovedPieces(std::move(prefix), std::move(message), std::string("\r\n"));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "prefix");
  EXPECT_EQ(pieces[1].data(), message_bytes);
  EXPECT_EQ(pieces[1], std::string(16 * 1024, 'm'));
  EXPECT_EQ(pieces[2], "\r\n");
}

}  // namespace
}  // namespace grpcweb

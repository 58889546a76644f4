// Wire facts of the two schemas that the daemon and its peers rely on.
#include <gtest/gtest.h>

#include "proxy.pb.h"

namespace {

// Appends a varint to `out`.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutBytesField(std::string& out, int number, const std::string& bytes) {
  PutVarint(out, (static_cast<uint64_t>(number) << 3) | 2);
  PutVarint(out, bytes.size());
  out += bytes;
}

TEST(ProxySchema, UnknownFieldThreeIsSkipped) {
  std::string payload;
  PutBytesField(payload, 2, "app");
  PutBytesField(payload, 3, "1.0");  // no field 3 in AppLaunchInfo
  orbelproxy::AppLaunchInfo info;
  ASSERT_TRUE(info.ParseFromString(payload));
  EXPECT_EQ(info.name(), "app");
  EXPECT_TRUE(info.programs().empty());
}

TEST(ProxySchema, DefaultRuntimeInfoIsZeroBytes) {
  orbelproxy::AppRuntimeInfo info;
  EXPECT_EQ(info.SerializeAsString(), "");
  EXPECT_FALSE(info.running());
}

TEST(ProxySchema, ProgramsEntryWithoutValueReadsEmpty) {
  std::string entry;
  PutBytesField(entry, 1, "linux/amd64");  // key only, no value
  std::string payload;
  PutBytesField(payload, 4, entry);
  orbelproxy::AppLaunchInfo info;
  ASSERT_TRUE(info.ParseFromString(payload));
  ASSERT_EQ(info.programs().count("linux/amd64"), 1u);
  const auto& program = info.programs().at("linux/amd64");
  EXPECT_EQ(program.path(), "");
  EXPECT_EQ(program.hash(), "");
}

}  // namespace

// The relay's rules for a call's metadata hold exactly gRPC core's: every byte in every
// position of a name and of a value, and the edges of the -bin rule, judged by both.
#include <grpc/grpc.h>
#include <grpc/slice.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "grpcwire/metadata.h"

namespace grpcwire {
namespace {

bool GrpcNameIsLegal(std::string_view name) {
  grpc_slice slice = grpc_slice_from_copied_buffer(name.data(), name.size());
  bool legal = grpc_header_key_is_legal(slice) != 0;
  grpc_slice_unref(slice);
  return legal;
}

bool GrpcValueIsLegal(std::string_view name, std::string_view value) {
  grpc_slice name_slice = grpc_slice_from_copied_buffer(name.data(), name.size());
  grpc_slice value_slice = grpc_slice_from_copied_buffer(value.data(), value.size());
  bool legal =
      grpc_is_binary_header(name_slice) != 0 || grpc_header_nonbin_value_is_legal(value_slice) != 0;
  grpc_slice_unref(name_slice);
  grpc_slice_unref(value_slice);
  return legal;
}

TEST(MetadataLegality, EveryByteOfANameAsGrpcJudgesIt) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    for (const std::string& name : {byte, "x" + byte, byte + "x", "a" + byte + "-bin"}) {
      EXPECT_EQ(IsLegalMetadataName(name), GrpcNameIsLegal(name)) << "byte " << b;
    }
  }
}

TEST(MetadataLegality, EveryByteOfAValueAsGrpcJudgesIt) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    for (std::string_view name : {"x-plain", "x-bin", "-bin", "bin", "a-bin", "x-bin-not"}) {
      for (const std::string& value : {byte, "v" + byte, byte + "v"}) {
        EXPECT_EQ(IsLegalMetadataValue(name, value), GrpcValueIsLegal(name, value))
            << name << " byte " << b;
      }
    }
  }
}

TEST(MetadataLegality, TheEdgesAsGrpcJudgesThem) {
  struct Case {
    std::string_view name;
    std::string_view value;
  };
  const Case cases[] = {
      {"", "v"},          {":path", "/a"},     {"a:b", "v"},      {"-bin", "\x01"},
      {"a-bin", "\x01"},  {"ab-bin", "\xff"},  {"A-bin", "\x01"}, {"x-BIN", "\x01"},
      {"x-bin", ""},      {"x", ""},           {"grpc-x", "v"},   {"x.y_z-0", "a b"},
      {"x", "tab\there"}, {"x", "line\nfeed"}, {"x", "\x7f"},     {"x", "~ !"},
      {"..", "."},        {"-", "-"},          {"_", "\x1f"},     {"x", std::string_view("\0", 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLegalMetadataName(c.name), GrpcNameIsLegal(c.name)) << c.name;
    EXPECT_EQ(IsLegalMetadataValue(c.name, c.value), GrpcValueIsLegal(c.name, c.value))
        << c.name << ": " << c.value;
  }
}

}  // namespace
}  // namespace grpcwire

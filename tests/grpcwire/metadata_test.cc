#include "grpcwire/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace grpcwire {
namespace {

TEST(Base64, EncodeAndLooseDecode) {
  struct Case {
    std::string bytes;
    std::string padded;
    std::string unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xff\x00\xfe", 3), "/wD+", "/wD+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.padded);
    EXPECT_EQ(Base64Encode(c.bytes, false), c.unpadded);
    EXPECT_EQ(Base64DecodeLoose(c.padded).value_or("?"), c.bytes) << c.padded;
    EXPECT_EQ(Base64DecodeLoose(c.unpadded).value_or("?"), c.bytes) << c.unpadded;
  }
  for (std::string bad : {"Z", "Zg=", "Zm9=v", "Zm9v*", "Z===", "===="}) {
    EXPECT_FALSE(Base64DecodeLoose(bad).ok()) << bad;
  }
}

TEST(IsReservedName, ColonNamesContentTypeTeAndTheStatusTimingAndCodingNames) {
  for (std::string_view name :
       {":path", ":authority", "content-type", "te", "grpc-encoding", "grpc-message",
        "grpc-message-type", "grpc-status", "grpc-status-details-bin", "grpc-timeout"}) {
    EXPECT_TRUE(IsReservedName(name)) << name;
  }
  // Every other grpc- name is metadata, as gRPC's own servers and clients carry it.
  for (std::string_view name : {"x-grpc-web", "user-agent", "tea", "content-length", "grpc",
                                "x-orbel-app-name", "custom-bin", "grpc-foo", "grpc-bar-bin",
                                "grpc-previous-rpc-attempts", "grpc-accept-encoding"}) {
    EXPECT_FALSE(IsReservedName(name)) << name;
  }
}

TEST(MetadataFromFields, LeavesOutReservedAndUndecodableAndDecodesBinary) {
  Fields fields = {{":status", "200"},
                   {"content-type", "application/grpc"},
                   {"grpc-status", "0"},
                   {"grpc-foo", "1"},
                   {"x-one", "1"},
                   {"x-one", "2"},
                   {"x-data-bin", "AQI"},
                   {"x-padded-bin", "AQI="},
                   {"x-broken-bin", "not base64!"}};
  Metadata expected = {{"grpc-foo", "1"},
                       {"x-data-bin", "\x01\x02"},
                       {"x-one", "1"},
                       {"x-one", "2"},
                       {"x-padded-bin", "\x01\x02"}};
  EXPECT_EQ(MetadataFromFields(fields), expected);
}

}  // namespace
}  // namespace grpcwire

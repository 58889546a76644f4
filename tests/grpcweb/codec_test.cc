#include "grpcweb/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpcwire/metadata.h"

namespace grpcweb {
namespace {

using namespace std::chrono_literals;

TEST(Base64StreamDecoder, DecodesAnyChunkingOfPaddedPieces) {
  // Two separately padded pieces with line breaks, as a text-form body may be.
  std::string text = grpcwire::Base64Encode("first message") + "\r\n" +
                     grpcwire::Base64Encode("2nd") + grpcwire::Base64Encode("xy");
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, text.size()}) {
    Base64StreamDecoder decoder;
    std::string out;
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(decoder.Feed(text.substr(at, piece), out).ok()) << piece;
    }
    EXPECT_TRUE(decoder.Finish().ok());
    EXPECT_EQ(out, "first message2ndxy") << piece;
  }
}

TEST(Base64StreamDecoder, Rejects) {
  struct Case {
    std::string text;
    bool feed_ok;
    bool finish_ok;
  };
  // Feed refuses what no later input could repair, such as "QU=D" with data after padding inside a
  // group, or "Q===" whose single character holds just six bits. "QUJ" could still be completed,
  // so it fails only at Finish.
  const Case cases[] = {
      {"QUJD", true, true},   {"QUI=", true, true},   {"QQ==", true, true},
      {"QUJ", true, false},   {"Q===", false, false}, {"QU=D", false, false},
      {"QU*D", false, false}, {"=QUJ", false, false},
  };
  for (const Case& c : cases) {
    Base64StreamDecoder decoder;
    std::string out;
    EXPECT_EQ(decoder.Feed(c.text, out).ok(), c.feed_ok) << c.text;
    if (c.feed_ok) {
      EXPECT_EQ(decoder.Finish().ok(), c.finish_ok) << c.text;
    }
  }
}

TEST(Quote, EscapesLikeAQuotedString) {
  EXPECT_EQ(Quote("https://evil.example"), "\"https://evil.example\"");
  // Quotes and backslashes gain a backslash, the newline becomes \n and the other control byte
  // \x01, so hostile header text stays on one line in error messages.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(HeaderBlock, SortsByNameKeepingOrderOfRepeats) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"X-B", "2"}, {"x-a", "1"}, {"X-B", "1"}};
  // With true, names are lower-cased before sorting, so x-a comes first. With false the bytes
  // decide, and "X" (0x58) sorts before "x" (0x78). The two X-B values keep the order 2, 1 either
  // way, so the sort must be stable.
  EXPECT_EQ(HeaderBlock(fields, true), "x-a: 1\r\nx-b: 2\r\nx-b: 1\r\n");
  EXPECT_EQ(HeaderBlock(fields, false), "X-B: 2\r\nX-B: 1\r\nx-a: 1\r\n");
}

TEST(TrailerFrame, SuccessIsSingleStatusLine) {
  std::string block = "grpc-status: 0\r\n";
  std::string frame = TrailerFrame(grpcwire::CallStatus{});
  EXPECT_EQ(frame, std::string("\x80\0\0\0", 4) + static_cast<char>(block.size()) + block);
}

TEST(TrailerFrame, CarriesMessageDetailsAndTrailers) {
  grpcwire::CallStatus status;
  status.code = absl::StatusCode::kPermissionDenied;
  status.message = "no 100%";
  status.details = "\x01\x02";
  status.trailers = {{"x-extra", "v"}, {"x-raw-bin", "\xff"}, {"grpc-status", "3"}};
  std::string frame = TrailerFrame(status);
  EXPECT_EQ(frame.substr(5),
            "grpc-message: no 100%25\r\n"
            "grpc-status: 7\r\n"
            "grpc-status-details-bin: AQI\r\n"
            "x-extra: v\r\n"
            "x-raw-bin: /w\r\n");
}

TEST(HeaderFields, CanonicalNamesAndReservedLeftOut) {
  grpcwire::Metadata metadata = {{"x-one", "1"},          {"content-type", "application/grpc"},
                                 {"grpc-status", "0"},    {":path", "/x"},
                                 {"x-data-bin", "\x01"},  {"content-length", "5"},
                                 {"x-split", "a\r\nb: c"}};
  std::vector<std::pair<std::string, std::string>> expected = {{"X-Data-Bin", "AQ"},
                                                               {"X-One", "1"}};
  EXPECT_EQ(HeaderFields(metadata), expected);
}

// The request rules a gRPC server applies, as one table.
struct RequestCase {
  std::string name;
  std::string method;
  grpcwire::Fields headers;
  bool ok;
  std::string content_type;  // rewritten, when ok
  bool text_form = false;
};

class MakeCallRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(MakeCallRequestTest, AppliesContentTypeRules) {
  const RequestCase& c = GetParam();
  auto request = MakeCallRequest(c.method, "/pkg.Service/Method", c.headers);
  // ASSERT rather than EXPECT, since the lines below read the request and that is valid only when
  // it is ok.
  ASSERT_EQ(request.ok(), c.ok) << request.status();
  if (!c.ok) return;
  EXPECT_EQ(request->content_type, c.content_type);
  EXPECT_EQ(request->text_form, c.text_form);
  EXPECT_EQ(request->method, "/pkg.Service/Method");
  auto it = request->metadata.find("content-type");
  ASSERT_NE(it, request->metadata.end());
  EXPECT_EQ(it->second, c.content_type);
  // The client's content type is replaced, not joined by a second entry.
  EXPECT_EQ(request->metadata.count("content-type"), 1u);
}

// Just the grpc-web or grpc-web-text part is rewritten, and a "+proto" suffix or ";charset=x"
// parameter is carried over. The value is matched with case, so "Application/grpc-web" fails
// although the header's name may be in any case. "application/grpc-webx" fails because the x
// follows directly, without a "+" or ";".
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, MakeCallRequestTest,
    testing::Values(
        RequestCase{
            "web", "POST", {{"Content-Type", "application/grpc-web"}}, true, "application/grpc"},
        RequestCase{"web_proto",
                    "POST",
                    {{"content-type", "application/grpc-web+proto"}},
                    true,
                    "application/grpc+proto"},
        RequestCase{"text",
                    "POST",
                    {{"Content-Type", "application/grpc-web-text"}},
                    true,
                    "application/grpc",
                    true},
        RequestCase{"text_proto",
                    "POST",
                    {{"Content-Type", "application/grpc-web-text+proto"}},
                    true,
                    "application/grpc+proto",
                    true},
        RequestCase{"web_params",
                    "POST",
                    {{"Content-Type", "application/grpc-web;charset=x"}},
                    true,
                    "application/grpc;charset=x"},
        RequestCase{
            "plain_grpc", "POST", {{"Content-Type", "application/grpc"}}, true, "application/grpc"},
        RequestCase{
            "web_json_suffix", "POST", {{"Content-Type", "application/grpc-webx"}}, false, ""},
        RequestCase{"other_type", "POST", {{"Content-Type", "text/plain"}}, false, ""},
        RequestCase{"no_type", "POST", {}, false, ""},
        RequestCase{"upper_case", "POST", {{"Content-Type", "Application/grpc-web"}}, false, ""},
        RequestCase{"get", "GET", {{"Content-Type", "application/grpc-web"}}, false, ""},
        RequestCase{"options", "OPTIONS", {{"Content-Type", "application/grpc-web"}}, false, ""}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(MakeCallRequest, MethodRefusalNamesTheReason) {
  // The content type is valid here and the method is valid in the next call, so each message can
  // have just one cause.
  auto request = MakeCallRequest("OPTIONS", "/a", {{"Content-Type", "application/grpc-web"}});
  EXPECT_EQ(request.status().message(), "invalid gRPC request method");
  request = MakeCallRequest("POST", "/a", {{"Content-Type", "text/html"}});
  EXPECT_EQ(request.status().message(), "invalid gRPC request content-type \"text/html\"");
}

TEST(MakeCallRequest, GrpcTimeoutUnits) {
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> timeout;  // nullopt: refused
  };
  // Unit letters depend on case: M is minutes, m is milliseconds. Eight digits are the most
  // accepted, and signs, fractions and spaces are refused. 99999999H is about 3.6e20 ns, beyond a
  // 64-bit count, so it is clamped to the maximum instead of overflowing.
  const Case cases[] = {
      {"2H", 2h},
      {"3M", 3min},
      {"4S", 4s},
      {"5m", 5ms},
      {"6u", 6us},
      {"7n", 7ns},
      {"12345678S", 12345678s},
      {"0m", 0ms},
      {"99999999S", 99999999s},
      {"99999999H", std::chrono::nanoseconds::max()},
      {"123456789S", {}},
      {"S", {}},
      {"", {}},
      {"1s", {}},
      {"1x", {}},
      {"-1S", {}},
      {"+1S", {}},
      {"1.5S", {}},
      {" 1S", {}},
  };
  for (const Case& c : cases) {
    auto request = MakeCallRequest(
        "POST", "/a", {{"Content-Type", "application/grpc-web"}, {"Grpc-Timeout", c.value}});
    ASSERT_EQ(request.ok(), c.timeout.has_value()) << c.value;
    if (c.timeout) {
      EXPECT_EQ(request->timeout, c.timeout) << c.value;
    } else {
      EXPECT_EQ(request.status().message(), "malformed grpc-timeout: \"" + c.value + "\"");
    }
  }
}

TEST(MakeCallRequest, NoTimeoutWithoutHeader) {
  // An absent header means no timeout, unlike the present but empty one in the table above, which
  // is refused.
  auto request = MakeCallRequest("POST", "/a", {{"Content-Type", "application/grpc-web"}});
  ASSERT_TRUE(request.ok());
  EXPECT_FALSE(request->timeout.has_value());
}

TEST(MakeCallRequest, MetadataKeepsPageHeadersAndDropsReservedOnes) {
  grpcwire::Fields headers = {
      {"Host", "127.0.0.1:4000"},
      {"Content-Type", "application/grpc-web+proto"},
      {"Content-Length", "12"},
      {"X-Grpc-Web", "1"},
      {"User-Agent", "browser/1"},
      {"Connection", "keep-alive"},
      {"X-Orbel-App-Name", "demo"},
      {"X-Multi", "a"},
      {"x-multi", "b"},
      {"TE", "trailers"},
      {"Grpc-Encoding", "gzip"},
      {"Grpc-Message", "m"},
      {"Grpc-Message-Type", "t"},
      {"Grpc-Status", "0"},
      {"Grpc-Status-Details-Bin", "AQ"},
      {"Grpc-Timeout", "1S"},
      {":path", "/evil"},
      {"X-Padded-Bin", "AQI="},
      {"X-Unpadded-Bin", "AQI"},
      {"Grpc-Foo", "1"},
      {"Grpc-Previous-Rpc-Attempts", "2"},
  };
  auto request = MakeCallRequest("POST", "/a", headers);
  ASSERT_TRUE(request.ok()) << request.status();
  grpcwire::Metadata expected = {
      {":authority", "127.0.0.1:4000"},
      {"connection", "keep-alive"},
      {"content-type", "application/grpc+proto"},
      {"grpc-foo", "1"},
      {"grpc-previous-rpc-attempts", "2"},
      {"user-agent", "browser/1"},
      {"x-grpc-web", "1"},
      {"x-multi", "a"},
      {"x-multi", "b"},
      {"x-orbel-app-name", "demo"},
      {"x-padded-bin", "\x01\x02"},
      {"x-unpadded-bin", "\x01\x02"},
  };
  EXPECT_EQ(request->metadata, expected);
}

TEST(MakeCallRequest, RefusesInvalidBinaryMetadata) {
  auto request = MakeCallRequest(
      "POST", "/a", {{"Content-Type", "application/grpc-web"}, {"X-Key-Bin", "not base64!"}});
  // One bad -bin value refuses the whole call instead of dropping that entry. The message quotes
  // the value as sent but the header name in lower case.
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.status().message(),
            "malformed binary metadata \"not base64!\" in header \"x-key-bin\"");
}

}  // namespace
}  // namespace grpcweb

#include "grpcwire/status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace grpcwire {
namespace {

TEST(PercentDecodeGrpcMessage, DecodesEscapesAndKeepsMalformedOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text 1", "plain text 1"},
      {"50%25 off%0A", "50% off\n"},
      {"%E4%bb%85", "\xe4\xbb\x85"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
  };
  for (const auto& [text, decoded] : cases) {
    EXPECT_EQ(PercentDecodeGrpcMessage(text), decoded) << text;
  }
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  EXPECT_EQ(PercentDecodeGrpcMessage(PercentEncodeGrpcMessage(every_byte)), every_byte);
}

TEST(PercentEncodeGrpcMessage, EncodesPercentAndNonPrintable) {
  EXPECT_EQ(PercentEncodeGrpcMessage("plain text 1"), "plain text 1");
  EXPECT_EQ(PercentEncodeGrpcMessage("50% off\n"), "50%25 off%0A");
  EXPECT_EQ(PercentEncodeGrpcMessage("\xe4\xbb\x85"), "%E4%BB%85");
}

TEST(StatusFields, StatusMessageAndDetailsOnlyWhenPresent) {
  EXPECT_EQ(StatusFields(CallStatus{}), (Fields{{"grpc-status", "0"}}));
  CallStatus status{absl::StatusCode::kPermissionDenied, "no 100%", "\x01\x02", {{"x-t", "v"}}};
  EXPECT_EQ(StatusFields(status), (Fields{{"grpc-status", "7"},
                                          {"grpc-message", "no 100%25"},
                                          {"grpc-status-details-bin", "AQI"}}));
}

TEST(StatusFromTrailers, ReadsStatusMessageDetailsAndTrailerMetadata) {
  std::optional<CallStatus> status = StatusFromTrailers({{"grpc-status", "5"},
                                                         {"grpc-message", "not%20here"},
                                                         {"grpc-status-details-bin", "AQI="},
                                                         {"x-why", "gone"},
                                                         {"x-why-bin", "AQI"}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, absl::StatusCode::kNotFound);
  EXPECT_EQ(status->message, "not here");
  EXPECT_EQ(status->details, "\x01\x02");
  EXPECT_EQ(status->trailers, (Metadata{{"x-why", "gone"}, {"x-why-bin", "\x01\x02"}}));
}

TEST(StatusFromTrailers, NoStatusIsNoneACodeBeyondSixteenStaysAndNoNumberIsUnknown) {
  EXPECT_FALSE(StatusFromTrailers({{"grpc-message", "m"}}).has_value());
  for (std::string code : {"-1", "2x", "", "99999999999"}) {
    std::optional<CallStatus> status = StatusFromTrailers({{"grpc-status", code}});
    ASSERT_TRUE(status.has_value()) << code;
    EXPECT_EQ(status->code, absl::StatusCode::kUnknown) << code;
  }
  for (int code : {17, 42, 1000}) {
    std::optional<CallStatus> status =
        StatusFromTrailers({{"grpc-status", std::to_string(code)}, {"grpc-message", "kept"}});
    ASSERT_TRUE(status.has_value()) << code;
    EXPECT_EQ(static_cast<int>(status->code), code);
    EXPECT_EQ(status->message, "kept");
    EXPECT_EQ(StatusFields(*status)[0],
              (std::pair<std::string, std::string>("grpc-status", std::to_string(code))));
  }
  std::optional<CallStatus> undecodable =
      StatusFromTrailers({{"grpc-status", "16"}, {"grpc-status-details-bin", "*"}});
  ASSERT_TRUE(undecodable.has_value());
  EXPECT_EQ(undecodable->code, absl::StatusCode::kUnauthenticated);
  EXPECT_EQ(undecodable->details, "");
}

TEST(CodeOfHttpStatus, GrpcsMapping) {
  const std::pair<int, absl::StatusCode> cases[] = {
      {400, absl::StatusCode::kInternal},         {401, absl::StatusCode::kUnauthenticated},
      {403, absl::StatusCode::kPermissionDenied}, {404, absl::StatusCode::kUnimplemented},
      {429, absl::StatusCode::kUnavailable},      {502, absl::StatusCode::kUnavailable},
      {503, absl::StatusCode::kUnavailable},      {504, absl::StatusCode::kUnavailable},
      {500, absl::StatusCode::kUnknown},          {200, absl::StatusCode::kUnknown},
  };
  for (const auto& [http_status, code] : cases) {
    EXPECT_EQ(CodeOfHttpStatus(http_status), code) << http_status;
  }
}

}  // namespace
}  // namespace grpcwire

#include "grpcweb/http_message.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <initializer_list>
#include <string_view>

#include "quorutils/other.h"

namespace grpcweb {
namespace {

TEST(RequestPath, IsTheTargetBeforeItsQuery) {
  struct Case {
    std::string_view target;
    std::string_view path;
  };
  const Case cases[] = {
      {"/pkg.Service/Method", "/pkg.Service/Method"},
      {"/pkg.Service/Method?x=1&y=2", "/pkg.Service/Method"},
      {"/pkg.Service/Method?", "/pkg.Service/Method"},
      {"/a?b?c", "/a"},
      {"?only=query", ""},
      {"", ""},
      // Browsers never send a fragment; one that arrives stays part of the path.
      {"/a#b?c", "/a#b"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
}

TEST(HeaderText, TokensCaseAndOptionalWhitespace) {
  EXPECT_TRUE(IsToken("X-Grpc-Web"));
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~09az"));
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "a b", "a:b", "a\tb", "\xc3\xa9", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsToken(bad)) << quorutils::Quote(bad);
  }
  EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsIgnoreCase("content-type", "content-typ"));
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // ASCII only
  EXPECT_EQ(TrimOptionalWhitespace(" \t a b \t"), "a b");
  EXPECT_EQ(TrimOptionalWhitespace("\va\f"), "\va\f");  // only spaces and tabs
  EXPECT_EQ(TrimOptionalWhitespace(" \t "), "");
  EXPECT_EQ(TrimOptionalWhitespace(""), "");
}

TEST(CanonicalHeaderName, UpperCasesFirstAndAfterDash) {
  EXPECT_EQ(CanonicalHeaderName("x-grpc-web"), "X-Grpc-Web");
  EXPECT_EQ(CanonicalHeaderName("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("u-a"), "U-A");
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");
}

TEST(HeaderValue, IsTheFirstValueOfTheNameInAnyCase) {
  const grpcwire::Fields headers = {
      {"content-type", "application/grpc-web"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(HeaderValue(headers, "Content-Type"), "application/grpc-web");
  ASSERT_NE(FindHeaderValue(headers, "x-empty"), nullptr);
  EXPECT_EQ(*FindHeaderValue(headers, "x-empty"), "");
  EXPECT_EQ(FindHeaderValue(headers, "Origin"), nullptr);
  EXPECT_EQ(HeaderValue(headers, "Origin"), "");
}

TEST(ResponseHead, StatusLineThenFieldsInTheirOrder) {
  EXPECT_EQ(ResponseHead(200, {{"Content-Type", "application/grpc-web"}, {"A", "1"}}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web\r\nA: 1\r\n\r\n");
  EXPECT_EQ(ResponseHead(431, {}), "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
}

TEST(IsConnectionEnd, OnlyTheClientsDepartureCounts) {
  namespace http = boost::beast::http;
  namespace error = boost::asio::error;
  for (boost::system::error_code ec :
       {make_error_code(http::error::end_of_stream), make_error_code(http::error::partial_message),
        make_error_code(error::eof), make_error_code(error::connection_reset),
        make_error_code(error::operation_aborted), make_error_code(error::broken_pipe),
        make_error_code(error::bad_descriptor)}) {
    EXPECT_TRUE(IsConnectionEnd(ec)) << ec.message();
  }
  for (boost::system::error_code ec :
       {boost::system::error_code(), make_error_code(http::error::bad_version),
        make_error_code(http::error::header_limit), make_error_code(error::would_block)}) {
    EXPECT_FALSE(IsConnectionEnd(ec)) << ec.message();
  }
}

}  // namespace
}  // namespace grpcweb

// HTTP/1.1 messages as the front door reads and writes them: header field lists and the
// rules for their names, the request parser, a response's status line and header block,
// and which read errors mean the client has gone. Shared by the session that reads
// requests, the gRPC-Web call and the WebSocket transport, and by the pure codecs above
// them. No I/O. Internal to grpcweb/.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpcwire/metadata.h"

namespace grpcweb {

// ASCII comparison without regard to case, as header names are compared: abseil's, for
// the std::string_view this module speaks (abseil's own string_view is another type here).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True for an RFC 7230 token, what a header name consists of: one or more letters,
// digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view text);

// `text` without optional white space (RFC 7230 OWS: spaces and tabs) at either end.
std::string_view TrimOptionalWhitespace(std::string_view text);

// "Content-Type", "X-Grpc-Web": first letter and every letter after "-" upper case.
std::string CanonicalHeaderName(std::string_view name);

// The first value of a header, or null when there is none.
const std::string* FindHeaderValue(const grpcwire::Fields& headers, std::string_view name);

// The first value of a header, or empty, as an HTTP server's request object reports it.
std::string HeaderValue(const grpcwire::Fields& headers, std::string_view name);

// The path of a request target: all before its query. A call's method is the path alone.
std::string_view RequestPath(std::string_view target);

// A status line and header block.
std::string ResponseHead(unsigned status, const grpcwire::Fields& fields);

// True for the read errors that mean the client has gone (or half-closed), as opposed to
// bytes that break HTTP.
bool IsConnectionEnd(const boost::system::error_code& ec);

// Parses one request into plain strings. Beast's own field container refuses values of
// 64 KiB or more by throwing; this parser has no such limit below the header block's.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  std::string method;
  std::string target;
  int version = 11;
  grpcwire::Fields headers;
  std::string body;  // body bytes parsed and not yet taken

 private:
  using error_code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int http_version,
                       error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 error_code&) override;
  void on_finish_impl(error_code&) override {}
};

}  // namespace grpcweb

// One HTTP/1.1 client connection of the front door: reads requests one after another,
// answers what is not a call (pre-flights, refusals), hands gRPC-Web calls to a WebCall
// and WebSocket upgrades to the WebSocket transport. Internal to grpcweb/.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "grpcweb/call_core.h"
#include "grpcweb/codec.h"
#include "grpcweb/cors.h"
#include "grpcweb/server.h"
#include "grpcwire/call.h"

namespace grpcweb {

// What every connection of one server shares; lives as long as the server.
struct ServerShared {
  grpcwire::CallHandler& handler;
  ServerOptions options;
  std::string local_address;
};

// Parses one request into plain strings. Beast's own field container refuses values of
// 64 KiB or more by throwing; this parser has no such limit below the header block's.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  std::string method;
  std::string target;
  int version = 11;
  HeaderList headers;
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

// The first value of a header, or empty, as an HTTP server's request object reports it.
std::string HeaderValue(const HeaderList& headers, std::string_view name);

// The path of a request target: all before its query. A call's method is the path alone.
std::string_view RequestPath(std::string_view target);

// A status line and header block.
std::string ResponseHead(unsigned status, const HeaderFieldList& fields);

// True for the read errors that mean the client has gone (or half-closed), as opposed to
// bytes that break HTTP.
bool IsConnectionEnd(const boost::system::error_code& ec);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, ServerShared& shared, std::string peer,
              std::shared_ptr<grpcwire::ConnectionMemo> memo =
                  std::make_shared<grpcwire::ConnectionMemo>());

  void Start() { DoReadHeader(); }
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // For the call that holds the connection.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  RequestParser& parser() { return *parser_; }
  const ServerShared& shared() const { return shared_; }
  CallConnection Connection();
  // The call is over: the next request, or the end of the connection.
  void OnCallComplete(bool keep_alive);
  void Close();

 private:
  // Waits for the next request (without a read buffer while idle), then ReadHeader.
  void DoReadHeader();
  void ReadHeader();
  void OnReadHeader(boost::system::error_code ec, size_t);
  void Route();
  void ServeGrpcWeb();
  void HandOverToWebSocket();
  // An answer that is not a call: a pre-flight, or a refusal.
  void WriteSimple(unsigned status, HeaderFieldList fields, std::string body, bool close);
  // The one line for a request whose Origin the allow-list refuses; `request` names what was
  // asked for (the method, or the WebSocket upgrade).
  void LogRefusedOrigin(std::string_view origin, std::string_view request);
  // Keeps the connection usable for the next request by reading past this one's body.
  void DrainBodyThenNext();
  // The connection is closed unless the deadline is moved or cleared by then. A pending
  // timer that fires before the deadline is kept (it sets itself again when it fires), so
  // that moving the deadline later, once a request, costs no system call.
  void SetDeadline(std::chrono::milliseconds after);
  void OnDeadlineTimer();

  boost::asio::ip::tcp::socket socket_;
  ServerShared& shared_;
  const std::string peer_;
  std::shared_ptr<grpcwire::ConnectionMemo> memo_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string simple_answer_;
  size_t drained_ = 0;
  // Whether a request has been read on this connection: the first waits as a header block.
  bool served_one_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  boost::asio::steady_timer deadline_timer_;
  bool deadline_timer_set_ = false;
  uint64_t deadline_generation_ = 0;  // the wait whose end counts
};

}  // namespace grpcweb

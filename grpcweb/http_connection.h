// A client connection of the front door as the gRPC-Web call it carries holds it: the
// socket, the bytes read past the request's header block, the request's parser, and what
// the call is told of the connection. HttpSession is built on it and lends it to each call
// for the call's life; the call gives it back when it is over, and the session goes on
// with the next request or closes. The call knows nothing else of the session, nor the
// session anything of the call but how to start one. Internal to grpcweb/.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "grpcweb/call_core.h"
#include "grpcweb/http_message.h"
#include "grpcwire/call.h"

namespace grpcweb {

class HttpConnection {
 public:
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Bytes read and not yet parsed.
  boost::beast::flat_buffer& buffer() { return buffer_; }
  // The parser of the request being served.
  RequestParser& parser() { return *parser_; }
  // The connection as each call it carries knows it.
  CallConnection CallSide() {
    return CallConnection{socket_.get_executor(), peer_, local_address_, memo_};
  }

  // The call is over, or has broken off: the lender reads the next request when
  // `keep_alive`, and closes the connection otherwise. Once per loan, on the connection's
  // executor.
  void GiveBack(bool keep_alive) { OnGivenBack(keep_alive); }

 protected:
  // `local_address` outlives the connection (the server's).
  HttpConnection(boost::asio::ip::tcp::socket socket, std::string peer,
                 const std::string& local_address, std::shared_ptr<grpcwire::ConnectionMemo> memo)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        local_address_(local_address),
        memo_(std::move(memo)) {}
  ~HttpConnection() = default;

  // The lender's own step once the connection is back.
  virtual void OnGivenBack(bool keep_alive) = 0;

  // Each request has a parser of its own.
  RequestParser& NewParser() { return parser_.emplace(); }
  bool has_parser() const { return parser_.has_value(); }
  const std::string& peer() const { return peer_; }  // host:port
  const std::string& local_address() const { return local_address_; }
  const std::shared_ptr<grpcwire::ConnectionMemo>& memo() const { return memo_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  const std::string peer_;
  const std::string& local_address_;
  std::shared_ptr<grpcwire::ConnectionMemo> memo_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
};

}  // namespace grpcweb

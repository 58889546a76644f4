// The WebSocket transport's entry point: the front door hands it a connection whose request
// asks for an upgrade to the "grpc-websockets" subprotocol, and from then on the connection
// belongs to the transport, which turns it into one ServerCall.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>
#include <string>

#include "grpcweb/server.h"
#include "grpcwire/call.h"

namespace grpcweb {

// What the transport needs besides the connection. Everything referenced lives as long as
// the server.
struct WebSocketContext {
  grpcwire::CallHandler& handler;
  const ServerOptions& options;
  std::string peer;           // the TCP peer as host:port
  std::string local_address;  // the listening socket as host:port
  std::shared_ptr<grpcwire::ConnectionMemo> memo;
};

// Takes over the connection, on `socket`'s executor (its I/O thread's); `buffer` holds
// any bytes the client sent after the upgrade request; `upgrade_request` has
// X-Orbel-Remoteaddr already set to the true peer, and no Origin but one the allow-list
// allows. Returns at once; the session keeps itself alive until the connection ends.
void RunWebSocketSession(
    boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
    boost::beast::http::request<boost::beast::http::empty_body> upgrade_request,
    WebSocketContext context);

}  // namespace grpcweb

#include "grpcweb/websocket_session.h"

#include <boost/asio/write.hpp>

namespace grpcweb {

// Until the WebSocket transport is in place, an upgrade is refused like any request that
// cannot become a call.
void RunWebSocketSession(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer,
                         boost::beast::http::request<boost::beast::http::empty_body>,
                         WebSocketContext) {
  static const std::string kAnswer =
      "HTTP/1.1 500 Internal Server Error\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: 21\r\n"
      "Connection: close\r\n"
      "\r\n"
      "gRPC requires HTTP/2\n";
  auto owned = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
  boost::asio::async_write(*owned, boost::asio::buffer(kAnswer),
                           [owned](boost::system::error_code, size_t) {
                             boost::system::error_code ignored;
                             owned->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                             owned->close(ignored);
                           });
}

}  // namespace grpcweb

// One HTTP/1.1 client connection of the front door: reads requests one after another,
// answers what is not a call (pre-flights, refusals), hands gRPC-Web calls to a WebCall
// and WebSocket upgrades to the WebSocket transport. Internal to grpcweb/.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grpcweb/http_connection.h"
#include "grpcweb/http_message.h"
#include "grpcweb/server.h"
#include "grpcwire/call.h"

namespace grpcweb {

// What every connection of one server shares; lives as long as the server.
struct ServerShared {
  grpcwire::CallHandler& handler;
  ServerOptions options;
  std::string local_address;
};

// The session is built on the HttpConnection it lends to each gRPC-Web call.
class HttpSession final : public HttpConnection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, ServerShared& shared, std::string peer,
              std::shared_ptr<grpcwire::ConnectionMemo> memo =
                  std::make_shared<grpcwire::ConnectionMemo>());

  void Start() { DoReadHeader(); }
  boost::asio::any_io_executor executor() { return socket().get_executor(); }

 private:
  // The call gave the connection back: the next request, or the end of the connection.
  void OnGivenBack(bool keep_alive) override;
  void Close();
  // Waits for the next request (without a read buffer while idle), then ReadHeader.
  void DoReadHeader();
  void ReadHeader();
  void OnReadHeader(boost::system::error_code ec, size_t);
  void Route();
  void ServeGrpcWeb();
  void HandOverToWebSocket();
  // An answer that is not a call: a pre-flight, or a refusal.
  void WriteSimple(unsigned status, grpcwire::Fields fields, std::string body, bool close);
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

  ServerShared& shared_;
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

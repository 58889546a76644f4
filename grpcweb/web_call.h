// One gRPC-Web call on an HTTP/1.1 connection: the request body read from the HTTP parser,
// the answer written as HTTP/1.1 (chunked, or closed at the end for HTTP/1.0), and the
// connection given back to its session once the answer is written and the body consumed.
// Internal to grpcweb/.
#pragma once

#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "grpcweb/call_core.h"
#include "grpcweb/codec.h"
#include "grpcweb/http_connection.h"
#include "grpcweb/http_message.h"

namespace grpcweb {

class WebCall final : public CallCore {
 public:
  // The call now holds `connection`, lent with the request it has parsed the header of,
  // until it gives it back. On the connection's executor, before anyone else sees the call.
  static std::shared_ptr<WebCall> Start(std::shared_ptr<HttpConnection> connection,
                                        CallRequest request, grpcwire::Fields cors_fields);

  WebCall(std::shared_ptr<HttpConnection> connection, grpcwire::Fields cors_fields);

  // Ends the call without a handler: the origin is not allowed.
  void Refuse(grpcwire::CallStatus status) { End(std::move(status)); }

  // The handler has taken the call. Only now does the watch for the client's departure
  // start: a read before would find nothing, and come before what the handler does with the
  // request (its forward).
  void Handed() {
    handed_ = true;
    MaybeRead();
  }

 private:
  // How far the HTTP request body has been read.
  enum class BodyInput {
    kReading,     // more body to come from the parser
    kComplete,    // the parser has the whole body; the connection is watched for departure
    kUnreadable,  // nothing more can be read (the body broke HTTP, or was too long to
                  // drop): the connection closes after the answer
  };

  void QueueHeaders(const grpcwire::Metadata& metadata) override;
  void QueueMessage(std::string message, WriteDone done) override;
  void QueueEnd(const grpcwire::CallStatus& status, bool headers_sent) override;
  WriteStart StartWrites(std::deque<Outgoing>& queue) override;
  void MaybeRead() override;
  void OnEnded() override { MaybeComplete(); }
  void OnAborted() override;

  void ParseBufferedBody();
  void OnBody(boost::system::error_code ec, size_t);
  void TakeParsedBody(boost::system::error_code ec);
  void OnWatch(boost::system::error_code ec, size_t bytes);
  void ReadFailed();
  void BodyComplete();
  void MaybeComplete();
  std::string ResponseContentType() const;
  std::vector<std::string> Body(std::string bytes) const;

  std::shared_ptr<HttpConnection> connection_;  // empty once given back
  grpcwire::Fields response_fields_;
  bool chunked_ = true;
  bool keep_alive_ = true;
  BodyInput input_ = BodyInput::kReading;
  bool reading_ = false;  // a read of the connection is outstanding
  bool handed_ = false;   // see Handed
  size_t drained_ = 0;    // body bytes read and dropped
  std::vector<boost::asio::const_buffer> write_buffers_;
};

}  // namespace grpcweb

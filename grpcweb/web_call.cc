#include "grpcweb/web_call.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>

#include "absl/strings/ascii.h"
#include "grpcweb/http_message.h"
#include "grpcweb/limits.h"
#include "grpcwire/framing.h"
#include "grpcwire/metadata.h"

namespace grpcweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

// Every name the answer's headers carry, so that a page may read them all: a browser hides
// from it any other than the few CORS lets through. The status names close the list.
std::string ExposeHeaders(const grpcwire::Fields& fields) {
  std::vector<std::string> names;
  auto listed = [&names](std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [name](const std::string& seen) { return EqualsIgnoreCase(seen, name); });
  };
  for (const auto& [name, value] : fields) {
    if (EqualsIgnoreCase(name, "grpc-status") || EqualsIgnoreCase(name, "grpc-message")) continue;
    if (!listed(name)) names.push_back(name);
  }
  names.push_back("grpc-status");
  names.push_back("grpc-message");
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

std::string ChunkSize(size_t size) {
  char text[24];
  int length = std::snprintf(text, sizeof text, "%zx\r\n", size);
  return std::string(text, length);
}

}  // namespace

std::shared_ptr<WebCall> WebCall::Start(std::shared_ptr<HttpConnection> connection,
                                        CallRequest request, grpcwire::Fields cors_fields) {
  RequestParser& parser = connection->parser();
  bool expects_continue = EqualsIgnoreCase(HeaderValue(parser.headers, "Expect"), "100-continue");
  auto call = std::make_shared<WebCall>(std::move(connection), std::move(cors_fields));
  call->Begin(std::move(request));
  call->ParseBufferedBody();
  if (expects_continue && call->input_ == BodyInput::kReading) {
    call->Enqueue(Outgoing::Data({"HTTP/1.1 100 Continue\r\n\r\n"}));
  }
  call->MaybeRead();
  return call;
}

WebCall::WebCall(std::shared_ptr<HttpConnection> connection, grpcwire::Fields cors_fields)
    : CallCore(connection->CallSide()),
      connection_(std::move(connection)),
      response_fields_(std::move(cors_fields)),
      // An HTTP/1.0 client knows no chunks: its answer ends when the connection closes.
      chunked_(connection_->parser().version >= 11),
      keep_alive_(connection_->parser().keep_alive() && chunked_) {}

// ---- request side ----

// Starts the one socket read that the call's state asks for, if any: more of the body while
// no message waits unread, the rest of the body (dropped) once the call can take no more,
// or a watch for the client's departure once the body is complete.
void WebCall::MaybeRead() {
  if (!connection_ || reading_ || state() == CallState::kAborted) return;
  switch (input_) {
    case BodyInput::kReading: {
      bool taking = body().open() && !ended_or_ending();
      if (taking && body().unread() > 0) return;  // the handler has not caught up
      if (!taking && drained_ > kMaxDrainBytes) {
        input_ = BodyInput::kUnreadable;
        keep_alive_ = false;
        return MaybeComplete();
      }
      // New bytes always come first: what is buffered the parser has already seen (and may
      // have asked more of), and it must never be offered the same bytes again alone.
      reading_ = true;
      connection_->socket().async_read_some(
          connection_->buffer().prepare(kRequestReadBytes),
          beast::bind_front_handler(&WebCall::OnBody,
                                    std::static_pointer_cast<WebCall>(shared_from_this())));
      return;
    }
    case BodyInput::kComplete: {
      beast::flat_buffer& buffer = connection_->buffer();
      if (state() == CallState::kEnded || buffer.size() >= kWatchBufferLimitBytes) return;
      if (!handed_) return;  // see Handed
      reading_ = true;
      connection_->socket().async_read_some(
          buffer.prepare(kWatchReadBytes),
          beast::bind_front_handler(&WebCall::OnWatch,
                                    std::static_pointer_cast<WebCall>(shared_from_this())));
      return;
    }
    case BodyInput::kUnreadable:
      return;
  }
}

void WebCall::OnBody(error_code ec, size_t bytes) {
  reading_ = false;
  if (!connection_ || state() == CallState::kAborted) return;
  // The body is not complete, so any end of the connection, even a clean one, cuts it short.
  if (ec) return ReadFailed();
  connection_->buffer().commit(bytes);
  ParseBufferedBody();
  DeliverBody();
  MaybeComplete();
  MaybeRead();
}

// Body bytes that came in with the header are parsed before the handler sees the call, so
// that a request already whole is complete from the start (and a relay can send it in
// one piece). Later reads of the body come here too.
void WebCall::ParseBufferedBody() {
  beast::flat_buffer& buffer = connection_->buffer();
  RequestParser& parser = connection_->parser();
  error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  TakeParsedBody(ec);
}

// What the parser holds goes to the request stream (or is dropped once the call can take
// no more); `ec` is the parse's error.
void WebCall::TakeParsedBody(error_code ec) {
  RequestParser& parser = connection_->parser();
  std::string bytes = std::move(parser.body);
  parser.body.clear();
  if (body().open() && !ended_or_ending()) {
    FeedBody(bytes);
  } else {
    drained_ += bytes.size();
  }
  if (ec) {
    // Bytes that break HTTP framing (a bad chunk size): the parser can go no further, so
    // neither can the connection. The handler's Read fails, and its answer is the last.
    input_ = BodyInput::kUnreadable;
    keep_alive_ = false;
    FailBody(absl::InternalError("malformed request body: " + ec.message()));
  } else if (parser.is_done()) {
    BodyComplete();
  }
}

// The HTTP body is complete; the request stream ends with it, unless it already failed.
void WebCall::BodyComplete() {
  input_ = BodyInput::kComplete;
  EndBody();
}

void WebCall::OnWatch(error_code ec, size_t bytes) {
  reading_ = false;
  if (!connection_ || state() == CallState::kAborted) return;
  if (!ec) {
    connection_->buffer().commit(bytes);  // the start of the next request
  } else if (!(ec == asio::error::operation_aborted && state() == CallState::kEnded)) {
    return ReadFailed();
  }
  MaybeComplete();
  MaybeRead();
}

// The connection cannot be read any further. A call still open is lost with it; an answer
// already whole, or on its way, still goes out (a client that half-closed reads it), and
// the connection closes after it.
void WebCall::ReadFailed() {
  if (!ended_or_ending()) return ConnectionLost();
  input_ = BodyInput::kUnreadable;
  keep_alive_ = false;
  MaybeComplete();
}

// ---- response side ----

std::string WebCall::ResponseContentType() const {
  std::string type = request().content_type;
  std::string_view web_form =
      request().text_form ? "application/grpc-web-text" : "application/grpc-web";
  if (size_t at = type.find("application/grpc"); at != std::string::npos) {
    type.replace(at, std::string_view("application/grpc").size(), web_form);
  }
  return type;
}

void WebCall::QueueHeaders(const grpcwire::Metadata& metadata) {
  grpcwire::Fields fields = std::move(response_fields_);  // one answer head a call
  fields.emplace_back("Content-Type", ResponseContentType());
  for (auto& field : HeaderFields(metadata)) fields.push_back(std::move(field));
  fields.emplace_back("Access-Control-Expose-Headers", ExposeHeaders(fields));
  for (const auto& [name, value] : fields) MarkSent(name);
  if (chunked_) fields.emplace_back("Transfer-Encoding", "chunked");
  if (!keep_alive_) fields.emplace_back("Connection", "close");
  Enqueue(Outgoing::Data(MovedPieces(ResponseHead(200, fields))));
}

void WebCall::QueueMessage(std::string message, WriteDone done) {
  std::string prefix = grpcwire::FramePrefix(message.size());
  std::vector<std::string> pieces;
  if (request().text_form) {
    pieces = Body(grpcwire::Base64Encode(prefix + message));
  } else {
    if (chunked_) pieces.push_back(ChunkSize(prefix.size() + message.size()));
    pieces.push_back(std::move(prefix));
    pieces.push_back(std::move(message));
    if (chunked_) pieces.emplace_back("\r\n");
  }
  Enqueue(Outgoing::Data(std::move(pieces), std::move(done), /*body_piece=*/true));
}

void WebCall::QueueEnd(const grpcwire::CallStatus& status, bool headers_sent) {
  if (!headers_sent) {
    // A status only: everything goes in the headers, and the body is empty.
    grpcwire::Fields fields = std::move(response_fields_);  // one answer head a call
    fields.emplace_back("Content-Type", ResponseContentType());
    for (const auto& [name, value] : TrailerFields(status)) {
      fields.emplace_back(CanonicalHeaderName(name), value);
    }
    fields.emplace_back("Access-Control-Expose-Headers", ExposeHeaders(fields));
    fields.emplace_back("Content-Length", "0");
    if (!keep_alive_) fields.emplace_back("Connection", "close");
    Enqueue(Outgoing::Last(MovedPieces(ResponseHead(200, fields))));
    return;
  }
  std::string frame = TrailerFrameFromFields(UnsentTrailerFields(status));
  std::vector<std::string> pieces =
      Body(request().text_form ? grpcwire::Base64Encode(frame) : std::move(frame));
  if (chunked_) pieces.emplace_back("0\r\n\r\n");
  Enqueue(Outgoing::Last(std::move(pieces)));
}

// Everything queued goes out in one write: the headers, the messages the handler has
// handed over meanwhile, and the end. The handler's read-ahead bounds how much that is.
// The socket is non-blocking: what the kernel takes goes now, in this turn, and only the
// rest waits for the socket to be writable.
CallCore::WriteStart WebCall::StartWrites(std::deque<Outgoing>& queue) {
  size_t count = 0;
  size_t pieces = 0;
  for (const Outgoing& entry : queue) {
    ++count;
    pieces += entry.pieces.size();
    if (entry.end) break;
  }
  write_buffers_.clear();
  write_buffers_.reserve(pieces);
  for (size_t i = 0; i < count; ++i) queue[i].AppendTo(write_buffers_);
  error_code ec;
  size_t written = connection_->socket().write_some(write_buffers_, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) written = 0;
  if (!ec && written == asio::buffer_size(write_buffers_)) return {count, true};
  // The rest, or the failure, comes from an asynchronous write.
  auto first = write_buffers_.begin();
  for (; first != write_buffers_.end() && first->size() <= written; ++first) {
    written -= first->size();
  }
  write_buffers_.erase(write_buffers_.begin(), first);
  if (!write_buffers_.empty()) write_buffers_.front() += written;
  asio::async_write(connection_->socket(), write_buffers_,
                    [self = std::static_pointer_cast<WebCall>(shared_from_this())](
                        error_code ec, size_t) { self->Written(!ec); });
  return {count};
}

std::vector<std::string> WebCall::Body(std::string bytes) const {
  if (!chunked_) return {std::move(bytes)};
  std::vector<std::string> pieces;
  pieces.push_back(ChunkSize(bytes.size()));
  pieces.push_back(std::move(bytes));
  pieces.emplace_back("\r\n");
  return pieces;
}

// ---- ends ----

// The connection goes back to be closed, but stays held until the reads and writes still
// outstanding on its socket have ended.
void WebCall::OnAborted() {
  if (!connection_) return;
  connection_->GiveBack(/*keep_alive=*/false);
}

// Gives the connection back once the answer is written and the body consumed.
void WebCall::MaybeComplete() {
  if (!connection_ || state() != CallState::kEnded || input_ == BodyInput::kReading) return;
  if (reading_) {
    // Only the departure watch can be running now; stop it and come back here.
    error_code ignored;
    connection_->socket().cancel(ignored);
    return;
  }
  std::shared_ptr<HttpConnection> connection = std::move(connection_);
  connection->GiveBack(keep_alive_ && input_ == BodyInput::kComplete);
}

}  // namespace grpcweb

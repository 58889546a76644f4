/*
 * Drives one WebSocket connection from a single thread: handlers run only while a method is inside
 * RunUntil, so nothing is received between calls. After a successful Upgrade, StartReading keeps
 * one read pending, and its handler fills received_ or sets ended_ with the reason. Read,
 * WaitForClose and WaitForPings run the loop until that shared state satisfies them. ReadFrame
 * joins binary messages into one byte stream and cuts frames from it, and ReadCall sorts a whole
 * answer's frames into headers, messages and trailers.
 */
#include "tests/support/http/websocket_client.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tests/support/http/http_client.h"

namespace orbel_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One flag byte followed by a four-byte length.
constexpr size_t kPrefixBytes = 5;
constexpr unsigned char kBlockFlag = 0x80;

}  // namespace

std::string UpgradeResponse::Header(std::string_view name) const {
  return orbel_test::FirstValue(headers, name);
}

// The connect blocks and reports failure through connected_ instead of throwing; Upgrade then
// refuses to run.
WebSocketClient::WebSocketClient(uint16_t port) : ws_(io_context_) {
  error_code ec;
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  connected_ = !ec;
  // Beast invokes this while a read is in progress, so pings are recorded only after a successful
  // Upgrade and while a method runs the loop. The payload is copied because the view lasts only
  // for the callback.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) pings_.emplace_back(payload.data(), payload.size());
  });
}

std::string WebSocketClient::local_address() const {
  error_code ec;
  tcp::endpoint local = ws_.next_layer().local_endpoint(ec);
  if (ec) return {};
  return local.address().to_string() + ":" + std::to_string(local.port());
}

// Tests `done` before running anything, so a condition that already holds succeeds even with a
// zero wait. Handlers then run one at a time, with `done` tested after each, so no more of them
// run than needed.
template <class Predicate>
bool WebSocketClient::RunUntil(Predicate done, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    // An io_context that ran out of work stays stopped and would run no later handlers until
    // restarted.
    if (io_context_.stopped()) io_context_.restart();
    // Zero means either that the deadline passed or that no work is left; the two checks below
    // tell these apart.
    if (io_context_.run_one_until(deadline) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return done();
      if (io_context_.stopped() && !done()) return false;  // nothing left to wait for
    }
  }
  return true;
}

absl::StatusOr<UpgradeResponse> WebSocketClient::Upgrade(std::string_view target,
                                                         const Fields& headers,
                                                         std::string protocol) {
  if (!connected_) return absl::UnavailableError("not connected");
  ws_.set_option(
      websocket::stream_base::decorator([headers, protocol](websocket::request_type& request) {
        if (!protocol.empty()) request.set(http::field::sec_websocket_protocol, protocol);
        for (const auto& [name, value] : headers) request.insert(name, value);
      }));
  websocket::response_type response;
  bool done = false;
  error_code result;
  ws_.async_handshake(response, "127.0.0.1", target, [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (!RunUntil([&] { return done; }, kDefaultWait)) {
    return absl::DeadlineExceededError("no answer to the upgrade");
  }
  UpgradeResponse answer;
  answer.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = response.body();
  if (answer.status == 0) return absl::UnavailableError("upgrade failed: " + result.message());
  // A refused upgrade, say a 403, sets `result` but is still returned as an ordinary answer, so
  // tests can inspect it. Reading starts only when the handshake succeeded.
  if (!result) {
    ws_.binary(true);
    StartReading();
  }
  return answer;
}

// Each completed read starts the next, so exactly one is pending until an error. After an error no
// read is started, and ended_ stays true.
void WebSocketClient::StartReading() {
  ws_.async_read(buffer_, [this](error_code ec, size_t) {
    if (ec) {
      ended_ = true;
      end_reason_ = ec.message();
      // Only a close frame gives this error; a broken connection leaves close_code_ empty.
      if (ec == websocket::error::closed) close_code_ = ws_.reason().code;
      return;
    }
    Message message;
    message.binary = ws_.got_binary();
    message.bytes = beast::buffers_to_string(buffer_.data());
    // Without this the next message would be appended to the one just recorded.
    buffer_.consume(buffer_.size());
    received_.push_back(std::move(message));
    StartReading();
  });
}

// The pending read goes on while the write is awaited, so messages that arrive meanwhile queue up
// in received_ for a later Read.
absl::Status WebSocketClient::Send(std::string_view bytes, bool binary) {
  if (ended_) return absl::FailedPreconditionError("the connection has ended: " + end_reason_);
  ws_.binary(binary);
  bool done = false;
  error_code result;
  ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, size_t) {
    result = ec;
    done = true;
  });
  if (!RunUntil([&] { return done; }, kDefaultWait)) {
    return absl::DeadlineExceededError("write did not complete");
  }
  if (result) return absl::UnavailableError("write failed: " + result.message());
  return absl::OkStatus();
}

absl::Status WebSocketClient::SendBinary(std::string_view bytes) { return Send(bytes, true); }
absl::Status WebSocketClient::SendText(std::string_view text) { return Send(text, false); }

absl::StatusOr<Message> WebSocketClient::Read(std::chrono::milliseconds wait) {
  // The result is not needed: the state checked below tells a message, an end and a timeout apart.
  // Queued messages come first, so those received before a close can still be read after it.
  RunUntil([&] { return !received_.empty() || ended_; }, wait);
  if (!received_.empty()) {
    Message message = std::move(received_.front());
    received_.pop_front();
    return message;
  }
  if (ended_) return absl::UnavailableError("connection ended: " + end_reason_);
  return absl::DeadlineExceededError("no message within the wait");
}

bool WebSocketClient::WaitForClose(std::chrono::milliseconds wait) {
  return RunUntil([&] { return ended_; }, wait);
}

bool WebSocketClient::WaitForPings(size_t count, std::chrono::milliseconds wait) {
  // The wait also stops when the connection ends, so the count is checked again: one ping and then
  // a close gives false for a `count` of 2.
  return RunUntil([&] { return pings_.size() >= count || ended_; }, wait) && pings_.size() >= count;
}

void WebSocketClient::RunFor(std::chrono::milliseconds wait) {
  RunUntil([] { return false; }, wait);
}

absl::Status WebSocketClient::Close(std::chrono::milliseconds wait) {
  bool done = false;
  error_code result;
  ws_.async_close(websocket::close_code::normal, [&](error_code ec) {
    result = ec;
    done = true;
  });
  // ended_ is set only by the pending read's handler, so this needs an earlier successful Upgrade.
  // Waiting for both lets the read record the close code and reason before returning.
  if (!RunUntil([&] { return done && ended_; }, wait)) {
    return absl::DeadlineExceededError("close did not complete");
  }
  if (result) return absl::UnavailableError("close failed: " + result.message());
  return absl::OkStatus();
}

void WebSocketClient::Drop() {
  error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
  RunFor(std::chrono::milliseconds(0));
}

// `wait` bounds each Read, not the whole frame. With the prefix 00 00 00 00 03 a frame takes 8
// bytes: messages of 6 and 2 bytes give one frame, while a single 16-byte message holding two such
// frames gives the second on the next call without reading.
absl::StatusOr<Frame> WebSocketClient::ReadFrame(std::chrono::milliseconds wait,
                                                 std::vector<Message>* messages) {
  for (;;) {
    if (frame_bytes_.size() >= kPrefixBytes) {
      size_t size = PrefixLength(frame_bytes_);
      // The check above guarantees at least kPrefixBytes bytes, so this subtraction can't wrap.
      if (frame_bytes_.size() - kPrefixBytes >= size) {
        Frame frame{static_cast<unsigned char>(frame_bytes_[0]),
                    frame_bytes_.substr(kPrefixBytes, size)};
        frame_bytes_.erase(0, kPrefixBytes + size);
        return frame;
      }
    }
    absl::StatusOr<Message> message = Read(wait);
    if (!message.ok()) {
      // Leftover bytes turn any failure of Read, a timeout included, into an internal error, which
      // ReadCall relies on to tell a cut frame from a plain end.
      if (!frame_bytes_.empty()) {
        return absl::InternalError("the answer ends inside a frame (" +
                                   std::to_string(frame_bytes_.size()) +
                                   " bytes left): " + std::string(message.status().message()));
      }
      return message.status();
    }
    // Recorded before the text check, so the offending message also shows up in the caller's list.
    if (messages != nullptr) messages->push_back(*message);
    if (!message->binary) return absl::InternalError("a text message in the answer");
    frame_bytes_ += message->bytes;
  }
}

uint32_t PrefixLength(std::string_view prefix) {
  uint32_t length = 0;
  // Starts at 1 to skip the flag byte: 00 00 00 01 02 gives 1 * 256 + 2 = 258. The cast keeps
  // bytes of 0x80 and above from being sign-extended.
  for (size_t i = 1; i < kPrefixBytes && i < prefix.size(); ++i) {
    length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  }
  return length;
}

absl::StatusOr<CallTranscript> ReadCall(WebSocketClient& client, std::chrono::milliseconds wait) {
  CallTranscript transcript;
  // Every frame as (flag, bytes); which block is which is known only at the close.
  std::vector<std::pair<unsigned char, std::string>> frames;
  for (;;) {
    auto frame = client.ReadFrame(wait, &transcript.raw);
    if (!frame.ok()) {
      // Not ended means the wait ran out, and an internal error means a text message or a cut
      // frame. Any other failure is the connection's end at a frame boundary, which finishes the
      // call.
      if (!client.ended() || frame.status().code() == absl::StatusCode::kInternal) {
        return frame.status();
      }
      transcript.closed = true;
      break;
    }
    frames.emplace_back(frame->flag, std::move(frame->bytes));
  }
  if (frames.empty() || frames.back().first != kBlockFlag) {
    return absl::InternalError("the call did not end with a trailer frame");
  }
  transcript.trailer_block = frames.back().second;
  // The trailer is removed before sorting, so a lone block counts as the trailer and header_block
  // stays unset. Flags 80, 0, 0, 80 give a header, two messages and a trailer; a block anywhere
  // between is an error.
  frames.pop_back();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].first == kBlockFlag && i == 0) {
      transcript.header_block = frames[i].second;
    } else if (frames[i].first == 0) {
      transcript.messages.push_back(frames[i].second);
    } else {
      return absl::InternalError("unexpected frame with flag " + std::to_string(frames[i].first));
    }
  }
  return transcript;
}

// In "a: 1\r\nb: 2" the first line ends at 4 and the next starts at 6. The last line needs no line
// break, and lines without ": " are skipped. A header with an empty value gives an empty string,
// not nullopt.
std::optional<std::string> BlockValue(std::string_view block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    at = end + 2;
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos && SameName(line.substr(0, colon), name)) {
      return std::string(line.substr(colon + 2));
    }
  }
  return std::nullopt;
}

}  // namespace orbel_test

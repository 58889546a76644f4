// The relay's HTTP/2 client codec against a real HTTP/2 server session held in memory:
// bytes move between the two by hand, so each case decides exactly what the orbel sends,
// how it is split, and when it arrives.
#include "relay/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "grpcwire/timeout.h"
#include "gtest/gtest.h"
#include "tests/support/nghttp2_fields.h"

namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using Fields = std::vector<std::pair<std::string, std::string>>;
using Code = absl::StatusCode;

constexpr char kAuthority[] = "127.0.0.1:7001";
constexpr char kPath[] = "/echo.Echo/Chat";

// One gRPC message on the wire: flag byte, 4-byte big-endian length, bytes.
std::string Framed(std::string_view message, uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  uint32_t size = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  out.append(message);
  return out;
}

// grpc-message's form: every byte outside 0x20..0x7e, and '%', as %XX.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A request with no metadata and no timeout.
H2CallRequest Request(std::string_view path = kPath) {
  H2CallRequest request;
  request.path = path;
  return request;
}

std::string Base64(std::string_view bytes, bool padded) {
  std::string out = absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()));
  if (!padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

// The server end of the connection: a real nghttp2 server session. It records what the
// client sent per stream and answers as a test tells it to; its output waits in the
// session until Drain() takes it, so a test decides when the client sees it.
class H2Peer {
 public:
  struct Stream {
    Fields request_headers;  // in arrival order
    std::string data;        // DATA payload as received
    bool end_stream = false;
    std::optional<uint32_t> reset_code;  // the client's RST_STREAM
    size_t data_sent = 0;                // DATA payload bytes this server sent
  };

  H2Peer() {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    // Large enough for the header blocks of the size-limit case.
    nghttp2_option* options;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_send_header_block_length(options, 4 << 20);
    nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~H2Peer() { nghttp2_session_del(session_); }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // What the client sent.
  void Feed(std::string_view bytes) {
    ssize_t taken = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(taken, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(taken);
  }
  // What this server sends next.
  std::string Drain() {
    std::string out;
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      EXPECT_GE(n, 0) << nghttp2_strerror(n);
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(data), n);
    }
  }

  // Streams in the order the client opened them.
  const std::vector<int32_t>& stream_ids() const { return order_; }
  Stream& stream(int32_t id) { return streams_[id]; }
  // The request messages of a stream, deframed; a flagged or cut message fails the test.
  std::vector<std::string> Messages(int32_t id) {
    std::vector<std::string> messages;
    std::string_view rest = streams_[id].data;
    while (!rest.empty()) {
      EXPECT_GE(rest.size(), 5u) << "cut message prefix";
      if (rest.size() < 5) break;
      EXPECT_EQ(rest[0], '\0') << "flag byte";
      uint32_t size = 0;
      for (int i = 1; i < 5; ++i) size = size << 8 | static_cast<unsigned char>(rest[i]);
      EXPECT_LE(size, rest.size() - 5) << "cut message";
      if (size > rest.size() - 5) break;
      messages.emplace_back(rest.substr(5, size));
      rest.remove_prefix(5 + size);
    }
    return messages;
  }
  // The request header's value, if it came once; fails the test when it came more often.
  std::optional<std::string> Header(int32_t id, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [n, v] : streams_[id].request_headers) {
      if (n != name) continue;
      EXPECT_FALSE(found.has_value()) << name << " twice";
      found = v;
    }
    return found;
  }
  int32_t RemoteWindow(int32_t id) {
    return nghttp2_session_get_stream_remote_window_size(session_, id);
  }

  void Settings(std::vector<nghttp2_settings_entry> entries) {
    EXPECT_EQ(nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()),
              0);
  }

  // Answers. DATA goes out in frames of at most `chunk` bytes, after every HEADERS
  // submitted before it; trailers follow the stream's DATA.
  void SendHeaders(int32_t id, const Fields& fields, bool end_stream = false) {
    std::vector<nghttp2_nv> nva = orbel_test::NghttpFields(fields);
    int32_t rv =
        nghttp2_submit_headers(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                               id, nullptr, nva.data(), nva.size(), nullptr);
    EXPECT_EQ(rv, 0) << nghttp2_strerror(rv);
  }
  void SendData(int32_t id, std::string_view bytes, size_t chunk = 16384) {
    Out& out = out_[id];
    out.pending.append(bytes);
    out.chunk = chunk;
    Start(id, out);
  }
  void SendMessage(int32_t id, std::string_view message, size_t chunk = 16384) {
    SendData(id, Framed(message), chunk);
  }
  void SendTrailers(int32_t id, const Fields& fields) {
    Out& out = out_[id];
    if (out.active) {
      out.trailers = fields;
      nghttp2_session_resume_data(session_, id);
    } else {
      SendHeaders(id, fields, true);
    }
  }
  // END_STREAM on a DATA frame after what is pending, without trailers.
  void EndStream(int32_t id) {
    Out& out = out_[id];
    out.end = true;
    Start(id, out);
  }
  void Reset(int32_t id, uint32_t code) {
    EXPECT_EQ(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code), 0);
  }
  void GoAway(int32_t last_stream_id) {
    EXPECT_EQ(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_stream_id, NGHTTP2_NO_ERROR,
                                    nullptr, 0),
              0);
  }

  // The usual answer: headers, messages, status trailers.
  void Answer(int32_t id, const std::vector<std::string>& messages,
              const Fields& trailers = {{"grpc-status", "0"}}) {
    SendHeaders(id, {{":status", "200"}, {"content-type", "application/grpc"}});
    for (const std::string& message : messages) SendMessage(id, message);
    SendTrailers(id, trailers);
  }

 private:
  struct Out {
    std::string pending;
    size_t chunk = 16384;
    bool active = false;  // a data provider is submitted and has not ended
    bool end = false;
    std::optional<Fields> trailers;
  };

  void Start(int32_t id, Out& out) {
    if (out.active) {
      nghttp2_session_resume_data(session_, id);
      return;
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadData;
    int rv = nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, id, &provider);
    EXPECT_EQ(rv, 0) << nghttp2_strerror(rv);
    out.active = rv == 0;
  }

  static ssize_t ReadData(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Out& out = static_cast<H2Peer*>(user)->out_[id];
    size_t n = std::min({length, out.chunk, out.pending.size()});
    std::memcpy(buf, out.pending.data(), n);
    out.pending.erase(0, n);
    if (!out.pending.empty()) return static_cast<ssize_t>(n);
    if (out.trailers) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      out.active = false;
      std::vector<nghttp2_nv> nva = orbel_test::NghttpFields(*out.trailers);
      EXPECT_EQ(nghttp2_submit_trailer(session, id, nva.data(), nva.size()), 0);
      out.trailers.reset();
    } else if (out.end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      out.active = false;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* peer = static_cast<H2Peer*>(user);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) peer->order_.push_back(frame->hd.stream_id);
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user) {
    auto* peer = static_cast<H2Peer*>(user);
    peer->streams_[frame->hd.stream_id].request_headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                         void* user) {
    static_cast<H2Peer*>(user)->streams_[id].data.append(reinterpret_cast<const char*>(data),
                                                         length);
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* peer = static_cast<H2Peer*>(user);
    int32_t id = frame->hd.stream_id;
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      peer->streams_[id].end_stream = true;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      peer->streams_[id].reset_code = frame->rst_stream.error_code;
    }
    return 0;
  }
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_DATA) {
      static_cast<H2Peer*>(user)->streams_[frame->hd.stream_id].data_sent += frame->hd.length;
    }
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<H2Peer*>(user)->out_.erase(id);
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, Out> out_;
  std::vector<int32_t> order_;
};

// What one call's observer heard, in order; it fails the test on anything told after
// OnClose.
struct Recorder : H2CallObserver {
  std::vector<std::string> events;  // "headers", "message", "close"
  std::vector<grpcwire::Metadata> headers;
  std::vector<std::string> messages;
  std::vector<grpcwire::CallStatus> closes;
  int requests_sent = 0;
  std::function<void()> on_headers, on_message, on_close;

  void OnHeaders(grpcwire::Metadata fields) override {
    EXPECT_THAT(closes, IsEmpty()) << "OnHeaders after OnClose";
    events.push_back("headers");
    headers.push_back(std::move(fields));
    if (on_headers) on_headers();
  }
  void OnMessage(std::string message) override {
    EXPECT_THAT(closes, IsEmpty()) << "OnMessage after OnClose";
    events.push_back("message");
    messages.push_back(std::move(message));
    if (on_message) on_message();
  }
  void OnClose(grpcwire::CallStatus status) override {
    EXPECT_THAT(closes, IsEmpty()) << "second OnClose";
    events.push_back("close");
    closes.push_back(std::move(status));
    if (on_close) on_close();
  }
  void OnRequestSent() override {
    EXPECT_THAT(closes, IsEmpty()) << "OnRequestSent after OnClose";
    ++requests_sent;
  }

  bool closed() const { return !closes.empty(); }
  Code code() const { return closes.empty() ? Code::kOk : closes.back().code; }
};

class H2ClientTest : public ::testing::Test {
 protected:
  // Moves bytes both ways until neither side has anything more to say; the first error
  // of Receive or TakeOutput ends it.
  absl::Status Pump() {
    for (int round = 0; round < 100000; ++round) {
      std::string out;
      if (absl::Status status = client_.TakeOutput(out); !status.ok()) return status;
      if (!out.empty()) peer_.Feed(out);
      std::string back = peer_.Drain();
      if (!back.empty()) {
        if (absl::Status status = client_.Receive(back); !status.ok()) return status;
      }
      if (out.empty() && back.empty()) return absl::OkStatus();
    }
    ADD_FAILURE() << "the two sides never went quiet";
    return absl::InternalError("no end");
  }

  // Opens a call and lets the server see it; returns the call's id and its stream. Unless
  // the test sends request messages itself, the request ends at once, as a unary or
  // server-streaming call's does.
  std::pair<int32_t, int32_t> Open(Recorder& recorder, const H2CallRequest& request = Request(),
                                   bool close_send = true) {
    absl::StatusOr<int32_t> id = client_.Open(request, &recorder);
    EXPECT_TRUE(id.ok()) << id.status();
    if (!id.ok()) return {0, 0};
    if (close_send) client_.CloseSend(*id);
    size_t before = peer_.stream_ids().size();
    EXPECT_TRUE(Pump().ok());
    EXPECT_EQ(peer_.stream_ids().size(), before + 1) << "the server saw no new stream";
    if (peer_.stream_ids().size() != before + 1) return {*id, 0};
    return {*id, peer_.stream_ids().back()};
  }

  H2Client client_{kAuthority};
  H2Peer peer_;
};

TEST_F(H2ClientTest, RequestCarriesGrpcHeadersMetadataAndTimeout) {
  const std::string binary("\0\xff raw\x01", 7);
  Recorder recorder;
  H2CallRequest request{
      kPath, {{"x-a", "1"}, {"x-b-bin", binary}, {"x-a", "2"}, {"x-c", "three"}}, 1500ms};
  auto [id, stream] = Open(recorder, request);
  ASSERT_NE(stream, 0);
  EXPECT_EQ(peer_.Header(stream, ":method"), "POST");
  EXPECT_EQ(peer_.Header(stream, ":scheme"), "http");
  EXPECT_EQ(peer_.Header(stream, ":path"), kPath);
  EXPECT_EQ(peer_.Header(stream, ":authority"), kAuthority);
  EXPECT_EQ(peer_.Header(stream, "content-type"), "application/grpc");
  EXPECT_EQ(peer_.Header(stream, "te"), "trailers");
  EXPECT_EQ(peer_.Header(stream, "grpc-timeout"), grpcwire::GrpcTimeoutValue(1500ms));

  // The metadata, in order, after the protocol's own fields; the -bin value base64.
  Fields metadata;
  for (const auto& [name, value] : peer_.stream(stream).request_headers) {
    if (name[0] == ':' || name == "content-type" || name == "te" || name == "user-agent" ||
        name.rfind("grpc-", 0) == 0) {
      continue;
    }
    metadata.emplace_back(name, value);
  }
  ASSERT_EQ(metadata.size(), 4u);
  std::string decoded;
  ASSERT_TRUE(absl::Base64Unescape(metadata[1].second, &decoded)) << metadata[1].second;
  EXPECT_EQ(decoded, binary);
  metadata[1].second = decoded;
  EXPECT_EQ(metadata, (Fields{{"x-a", "1"}, {"x-b-bin", binary}, {"x-a", "2"}, {"x-c", "three"}}));

  Recorder untimed;
  auto [untimed_id, untimed_stream] = Open(untimed);
  ASSERT_NE(untimed_stream, 0);
  EXPECT_EQ(peer_.Header(untimed_stream, "grpc-timeout"), std::nullopt);
  EXPECT_EQ(peer_.Header(untimed_stream, ":path"), kPath);
  EXPECT_FALSE(recorder.closed());
  EXPECT_FALSE(untimed.closed());
}

TEST_F(H2ClientTest, RequestMessagesAreFramedAndHalfCloseEndsTheStream) {
  // Each way of ending the request: last on the final Send, CloseSend after messages,
  // CloseSend alone; and a call that stays open.
  Recorder last, close_after, close_only, open;
  auto [last_id, last_stream] = Open(last, Request(), /*close_send=*/false);
  auto [after_id, after_stream] = Open(close_after, Request(), /*close_send=*/false);
  auto [only_id, only_stream] = Open(close_only, Request(), /*close_send=*/false);
  auto [open_id, open_stream] = Open(open, Request(), /*close_send=*/false);
  ASSERT_NE(open_stream, 0);

  client_.Send(last_id, "one");
  client_.Send(last_id, "", false);
  client_.Send(last_id, "three", true);
  client_.Send(after_id, std::string(70000, 'z'));
  client_.CloseSend(after_id);
  client_.CloseSend(only_id);
  client_.Send(open_id, "still going");
  ASSERT_TRUE(Pump().ok());

  EXPECT_THAT(peer_.Messages(last_stream), ElementsAre("one", "", "three"));
  EXPECT_TRUE(peer_.stream(last_stream).end_stream);
  EXPECT_THAT(peer_.Messages(after_stream), ElementsAre(std::string(70000, 'z')));
  EXPECT_TRUE(peer_.stream(after_stream).end_stream);
  EXPECT_THAT(peer_.Messages(only_stream), IsEmpty());
  EXPECT_TRUE(peer_.stream(only_stream).end_stream);
  EXPECT_THAT(peer_.Messages(open_stream), ElementsAre("still going"));
  EXPECT_FALSE(peer_.stream(open_stream).end_stream);
  EXPECT_EQ(client_.open_calls(), 4u);
}

// How the server splits its DATA: every byte its own frame, odd pieces, or everything
// in as few frames as the frame size allows.
class AnswerSplitTest : public H2ClientTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AnswerSplitTest, ObserverHearsHeadersMessagesAndStatusDecoded) {
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  const std::string binary("\x00\x01\xfe\xff", 4);
  const std::string details("\x08\x0e\x12\x07not now\xff", 11);
  const std::string text = "not now: 失败 (100%)";
  peer_.SendHeaders(stream, {{":status", "200"},
                             {"content-type", "application/grpc"},
                             {"grpc-encoding", "identity"},
                             {"grpc-accept-encoding", "identity"},
                             {"x-h", "1"},
                             {"x-h-bin", Base64(binary, false)},
                             {"x-h", "2"}});
  // Several messages in one stretch of DATA, an empty one and one over a frame's size.
  const std::vector<std::string> messages = {"first", "", std::string(40000, 'm'), "last"};
  std::string data;
  for (const std::string& message : messages) data += Framed(message);
  peer_.SendData(stream, data, GetParam());
  peer_.SendTrailers(stream, {{"grpc-status", "14"},
                              {"grpc-message", PercentEncode(text)},
                              {"grpc-status-details-bin", Base64(details, true)},
                              {"x-t", "trailer"},
                              {"x-t-bin", Base64(binary, true)},
                              {"content-type", "application/grpc"}});
  ASSERT_TRUE(Pump().ok());

  ASSERT_EQ(recorder.headers.size(), 1u);
  // grpc-encoding is the call's own; grpc-accept-encoding is metadata like any other.
  EXPECT_EQ(
      recorder.headers[0],
      (grpcwire::Metadata{
          {"grpc-accept-encoding", "identity"}, {"x-h", "1"}, {"x-h", "2"}, {"x-h-bin", binary}}));
  EXPECT_EQ(recorder.messages, messages);
  ASSERT_EQ(recorder.closes.size(), 1u);
  const grpcwire::CallStatus& status = recorder.closes[0];
  EXPECT_EQ(status.code, Code::kUnavailable);
  EXPECT_EQ(status.message, text);
  EXPECT_EQ(status.details, details);
  EXPECT_EQ(status.trailers, (grpcwire::Metadata{{"x-t", "trailer"}, {"x-t-bin", binary}}));
  EXPECT_EQ(recorder.events.front(), "headers");
  EXPECT_EQ(recorder.events.back(), "close");
  EXPECT_EQ(client_.open_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Splits, AnswerSplitTest, ::testing::Values(1, 7, 16384));

TEST_F(H2ClientTest, StatusDetailsDecodeWithOrWithoutPadding) {
  // Lengths 1, 2 and 3 mod 3 give two, one and no padding characters.
  for (std::string details : {std::string("\xff", 1), std::string("ab\0", 3), std::string("abcd"),
                              std::string("\x08\x05\x12\x00\x01", 5)}) {
    for (bool padded : {true, false}) {
      Recorder recorder;
      auto [id, stream] = Open(recorder);
      ASSERT_NE(stream, 0);
      peer_.Answer(stream, {},
                   {{"grpc-status", "5"}, {"grpc-status-details-bin", Base64(details, padded)}});
      ASSERT_TRUE(Pump().ok());
      ASSERT_TRUE(recorder.closed());
      EXPECT_EQ(recorder.code(), Code::kNotFound);
      EXPECT_EQ(recorder.closes[0].details, details) << Base64(details, padded);
      EXPECT_THAT(recorder.closes[0].trailers, IsEmpty());
    }
  }
}

TEST_F(H2ClientTest, TrailersOnlyAnswerGoesStraightToClose) {
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  peer_.SendHeaders(stream,
                    {{":status", "200"},
                     {"content-type", "application/grpc"},
                     {"grpc-status", "5"},
                     {"grpc-message", "no such thing"},
                     {"x-why", "gone"},
                     {"x-why-bin", Base64("\x01\x02", false)}},
                    /*end_stream=*/true);
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(recorder.events, ElementsAre("close"));
  ASSERT_TRUE(recorder.closed());
  EXPECT_EQ(recorder.code(), Code::kNotFound);
  EXPECT_EQ(recorder.closes[0].message, "no such thing");
  EXPECT_EQ(recorder.closes[0].trailers,
            (grpcwire::Metadata{{"x-why", "gone"}, {"x-why-bin", "\x01\x02"}}));
}

// The orbel may end a call before the caller ends its request (a bidi or client-streaming
// call failing early, a server that needs no more): the call is over when the answer is,
// whatever the request side still has to say.
// nghttp2 closes a stream only once both sides have ended it; an answer that ends first
// must still end the call at once, or a caller still sending would wait for ever.
TEST_F(H2ClientTest, AnswerEndsTheCallWhileTheRequestIsStillOpen) {
  struct Case {
    const char* name;
    std::function<void(H2Peer&, int32_t)> answer;
    Code want;
  };
  const Case cases[] = {
      {"trailers",
       [](H2Peer& peer, int32_t stream) {
         peer.Answer(stream, {"m"}, {{"grpc-status", "0"}});
       },
       Code::kOk},
      {"trailers-only",
       [](H2Peer& peer, int32_t stream) {
         peer.SendHeaders(stream, {{":status", "200"}, {"grpc-status", "9"}}, true);
       },
       Code::kFailedPrecondition},
      {"http 404",
       [](H2Peer& peer, int32_t stream) {
         peer.SendHeaders(stream, {{":status", "404"}}, true);
       },
       Code::kUnimplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto [id, stream] = Open(recorder, Request(), /*close_send=*/false);
    ASSERT_NE(stream, 0);
    client_.Send(id, "more to come");
    c.answer(peer_, stream);
    ASSERT_TRUE(Pump().ok());
    EXPECT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.code(), c.want);
    // Whatever the caller does next with the finished call goes nowhere.
    client_.Send(id, "too late", /*last=*/true);
    ASSERT_TRUE(Pump().ok());
    EXPECT_EQ(recorder.closes.size(), 1u);
    EXPECT_EQ(recorder.code(), c.want);
    EXPECT_EQ(client_.open_calls(), 0u);
  }
}

// An HTTP status other than 200 without grpc-status, per gRPC's HTTP-to-gRPC status
// mapping; with the answer ending in its headers, or with a body after them.
struct HttpStatusCase {
  int http;
  Code want;
};

void PrintTo(const HttpStatusCase& c, std::ostream* os) {
  *os << c.http << " -> " << absl::StatusCodeToString(c.want);
}

class HttpStatusTest : public H2ClientTest,
                       public ::testing::WithParamInterface<std::tuple<HttpStatusCase, bool>> {};

TEST_P(HttpStatusTest, BecomesTheMappedCode) {
  auto [c, with_body] = GetParam();
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  Fields fields = {{":status", std::to_string(c.http)}, {"content-type", "text/html"}};
  if (with_body) {
    peer_.SendHeaders(stream, fields);
    peer_.SendData(stream, "<html>not here</html>");
    peer_.EndStream(stream);
  } else {
    peer_.SendHeaders(stream, fields, /*end_stream=*/true);
  }
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(recorder.messages, IsEmpty());
  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.code(), c.want) << c.http << " " << recorder.closes[0].message;
  EXPECT_EQ(client_.open_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Mapping, HttpStatusTest,
    ::testing::Combine(
        ::testing::Values(
            HttpStatusCase{400, Code::kInternal}, HttpStatusCase{401, Code::kUnauthenticated},
            HttpStatusCase{403, Code::kPermissionDenied}, HttpStatusCase{404, Code::kUnimplemented},
            HttpStatusCase{429, Code::kUnavailable}, HttpStatusCase{502, Code::kUnavailable},
            HttpStatusCase{503, Code::kUnavailable}, HttpStatusCase{504, Code::kUnavailable},
            HttpStatusCase{500, Code::kUnknown}, HttpStatusCase{302, Code::kUnknown}),
        ::testing::Bool()));

// Answers that end without a usable status, or with broken message framing: each closes
// the call once with an error, never with OK.
struct BrokenAnswer {
  const char* name;
  std::function<void(H2Peer&, int32_t)> send;
  Code want;
};

void PrintTo(const BrokenAnswer& answer, std::ostream* os) { *os << answer.name; }

class BrokenAnswerTest : public H2ClientTest, public ::testing::WithParamInterface<BrokenAnswer> {};

TEST_P(BrokenAnswerTest, ClosesWithAnError) {
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  GetParam().send(peer_, stream);
  ASSERT_TRUE(Pump().ok());
  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.code(), GetParam().want) << recorder.closes[0].message;
  EXPECT_EQ(client_.open_calls(), 0u);
  // The connection outlives one broken stream.
  EXPECT_TRUE(client_.usable());
  Recorder next;
  auto [next_id, next_stream] = Open(next);
  ASSERT_NE(next_stream, 0);
  peer_.Answer(next_stream, {"fine"});
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(next.messages, ElementsAre("fine"));
  EXPECT_EQ(next.code(), Code::kOk);
  EXPECT_TRUE(next.closed());
}

void Headers200(H2Peer& peer, int32_t stream) {
  peer.SendHeaders(stream, {{":status", "200"}, {"content-type", "application/grpc"}});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenAnswerTest,
    ::testing::Values(BrokenAnswer{"EndsWithoutTrailers",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendMessage(stream, "m");
                                     peer.EndStream(stream);
                                   },
                                   Code::kUnknown},
                      BrokenAnswer{"TrailersWithoutStatus",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendTrailers(stream, {{"x-t", "1"}});
                                   },
                                   Code::kUnknown},
                      BrokenAnswer{"StatusNotANumber",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendTrailers(stream, {{"grpc-status", "abc"}});
                                   },
                                   Code::kUnknown},
                      BrokenAnswer{"StatusEmpty",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendTrailers(stream, {{"grpc-status", ""}});
                                   },
                                   Code::kUnknown},
                      BrokenAnswer{"StatusWithTail",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendTrailers(stream, {{"grpc-status", "0x"}});
                                   },
                                   Code::kUnknown},
                      BrokenAnswer{"CompressedMessage",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendData(stream, Framed("zipped", 1));
                                     peer.SendTrailers(stream, {{"grpc-status", "0"}});
                                   },
                                   Code::kInternal},
                      BrokenAnswer{"MessageCutByTrailers",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendData(stream, Framed("whole message").substr(0, 9));
                                     peer.SendTrailers(stream, {{"grpc-status", "0"}});
                                   },
                                   Code::kInternal},
                      BrokenAnswer{"MessageCutByEndOfData",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendData(stream, Framed("whole message").substr(0, 3));
                                     peer.EndStream(stream);
                                   },
                                   Code::kInternal},
                      BrokenAnswer{
                          "ResetCancel",
                          [](H2Peer& peer, int32_t stream) { peer.Reset(stream, NGHTTP2_CANCEL); },
                          Code::kCancelled},
                      BrokenAnswer{"ResetRefused",
                                   [](H2Peer& peer, int32_t stream) {
                                     peer.Reset(stream, NGHTTP2_REFUSED_STREAM);
                                   },
                                   Code::kUnavailable},
                      BrokenAnswer{"ResetInternalAfterHeaders",
                                   [](H2Peer& peer, int32_t stream) {
                                     Headers200(peer, stream);
                                     peer.SendMessage(stream, "m");
                                     peer.Reset(stream, NGHTTP2_INTERNAL_ERROR);
                                   },
                                   Code::kInternal},
                      BrokenAnswer{"ResetProtocolError",
                                   [](H2Peer& peer, int32_t stream) {
                                     peer.Reset(stream, NGHTTP2_PROTOCOL_ERROR);
                                   },
                                   Code::kInternal}),
    [](const ::testing::TestParamInfo<BrokenAnswer>& info) { return info.param.name; });

// Bytes that are no HTTP/2 from the server: the connection fails, and so does every call.
// nghttp2 answers a protocol error by queueing GOAWAY and still returns success from
// mem_recv: the codec must see it, or its calls would wait for ever on a dead connection.
struct Garbage {
  const char* name;
  bool after_preface;  // sent once the two sides have exchanged SETTINGS
  std::string bytes;
};

void PrintTo(const Garbage& garbage, std::ostream* os) { *os << garbage.name; }

class GarbageTest : public H2ClientTest, public ::testing::WithParamInterface<Garbage> {};

TEST_P(GarbageTest, FailsTheConnectionAndEveryCall) {
  Recorder first, second;
  ASSERT_TRUE(client_.Open(Request(), &first).ok());
  ASSERT_TRUE(client_.Open(Request(), &second).ok());
  std::string out;
  ASSERT_TRUE(client_.TakeOutput(out).ok());
  if (GetParam().after_preface) {
    peer_.Feed(out);
    ASSERT_TRUE(Pump().ok());
  }
  EXPECT_FALSE(client_.Receive(GetParam().bytes).ok());
  for (Recorder* recorder : {&first, &second}) {
    ASSERT_EQ(recorder->closes.size(), 1u);
    EXPECT_NE(recorder->code(), Code::kOk);
  }
  EXPECT_EQ(client_.open_calls(), 0u);
  EXPECT_FALSE(client_.usable());
  Recorder late;
  EXPECT_FALSE(client_.Open(Request(), &late).ok());
  EXPECT_FALSE(late.closed());
}

std::string RawFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string frame;
  uint32_t length = static_cast<uint32_t>(payload.size());
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(stream >> shift);
  frame.append(payload);
  return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, GarbageTest,
    ::testing::Values(
        Garbage{"Http1Answer", false, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        Garbage{"DataOnStreamZero", true, RawFrame(NGHTTP2_DATA, 0, 0, "x")},
        Garbage{"BrokenHeaderBlock", true,
                RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "\xff\xff\xff\xff\xff")}),
    [](const ::testing::TestParamInfo<Garbage>& info) { return info.param.name; });

// An answer message over the receive limit ends its call as a gRPC client ends it, as soon
// as its prefix states the length: none of it is held, the stream is reset, and the orbel
// can send no more than the window it had.
struct OversizedAnswer {
  const char* name;
  uint32_t stated;    // the length the prefix states
  size_t sent_bytes;  // message bytes the orbel sends after the prefix
};

void PrintTo(const OversizedAnswer& answer, std::ostream* os) { *os << answer.name; }

class OversizedAnswerTest : public H2ClientTest,
                            public ::testing::WithParamInterface<OversizedAnswer> {};

TEST_P(OversizedAnswerTest, EndsTheCallWithResourceExhausted) {
  const OversizedAnswer& answer = GetParam();
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  std::string prefix = Framed("");
  for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>(answer.stated >> (24 - 8 * i));
  Headers200(peer_, stream);
  peer_.SendData(stream, prefix + std::string(answer.sent_bytes, 'x'));
  peer_.SendTrailers(stream, {{"grpc-status", "0"}});
  ASSERT_TRUE(Pump().ok());

  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.code(), Code::kResourceExhausted);
  EXPECT_EQ(recorder.closes[0].message,
            absl::StrCat("grpc: received message larger than max (", answer.stated, " vs. ",
                         grpcwire::kMaxMessageBytes, ")"));
  EXPECT_THAT(recorder.messages, IsEmpty());
  EXPECT_EQ(peer_.stream(stream).reset_code, std::optional<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_LE(peer_.stream(stream).data_sent, kStreamWindowBytes);
  EXPECT_EQ(client_.open_calls(), 0u);
  EXPECT_TRUE(client_.usable());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OversizedAnswerTest,
    ::testing::Values(OversizedAnswer{"JustOver", grpcwire::kMaxMessageBytes + 1, 5 << 20},
                      OversizedAnswer{"FiveMiB", 5 << 20, 5 << 20},
                      OversizedAnswer{"FourGiBStatedSixteenMiBSent", 0xffffffff, 16 << 20}),
    [](const ::testing::TestParamInfo<OversizedAnswer>& info) { return info.param.name; });

TEST_F(H2ClientTest, AnswerMessageAtTheLimitIsTaken) {
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  const std::string largest(grpcwire::kMaxMessageBytes, 'm');
  peer_.Answer(stream, {largest});
  ASSERT_TRUE(Pump().ok());
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], largest);
  EXPECT_EQ(recorder.code(), Code::kOk);
}

// DATA past the stream's window: nghttp2 resets the stream on this side's behalf, and the
// status says that it was the daemon that reset it, for the orbel's fault.
TEST_F(H2ClientTest, DataPastTheWindowIsResetByThisSide) {
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  client_.Pause(id);  // nothing of what comes is acknowledged
  Headers200(peer_, stream);
  ASSERT_TRUE(Pump().ok());
  // One message within the limit, in more frames than the window allows.
  const size_t frame_bytes = 16384;
  std::string message = Framed(std::string(grpcwire::kMaxMessageBytes - 5, 'x'));
  std::string flood;
  for (size_t at = 0; at <= kStreamWindowBytes; at += frame_bytes) {
    flood += RawFrame(NGHTTP2_DATA, 0, static_cast<uint32_t>(stream),
                      std::string_view(message).substr(at, frame_bytes));
  }
  ASSERT_TRUE(client_.Receive(flood).ok());
  std::string out;
  ASSERT_TRUE(client_.TakeOutput(out).ok());
  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.code(), Code::kInternal);
  EXPECT_EQ(recorder.closes[0].message,
            "the orbel broke HTTP/2 on the call, and the daemon reset it: FLOW_CONTROL_ERROR");
  EXPECT_TRUE(client_.usable());
}

// A header list over the orbel's stated limit is refused here, as a gRPC client refuses
// it, instead of being reset by the orbel without a reason.
TEST_F(H2ClientTest, HeaderListOverTheOrbelsLimitIsNotSent) {
  peer_.Settings({{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 4096}});
  ASSERT_TRUE(Pump().ok());
  const std::string value(4000, 'v');
  Recorder refused;
  absl::StatusOr<int32_t> over = client_.Open({kPath, {{"x-big", value}}, {}}, &refused);
  EXPECT_EQ(over.status(), absl::InternalError("header list size to send violates the maximum "
                                               "size (4096 bytes) set by server"));
  Recorder fits;
  auto [id, stream] = Open(fits, {kPath, {{"x-big", value.substr(0, 3000)}}, {}});
  ASSERT_NE(stream, 0);
  EXPECT_EQ(peer_.Header(stream, "x-big"), value.substr(0, 3000));
  EXPECT_EQ(peer_.stream_ids().size(), 1u);
}

// An informational (1xx) header block is not the answer's: the real headers follow it.
TEST_F(H2ClientTest, InformationalHeadersComeBeforeTheAnswer) {
  Recorder recorder;
  auto [id, stream] = Open(recorder);
  ASSERT_NE(stream, 0);
  peer_.SendHeaders(stream, {{":status", "100"}});
  peer_.Answer(stream, {"after continue"}, {{"grpc-status", "0"}});
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(recorder.events, ElementsAre("headers", "message", "close"));
  EXPECT_THAT(recorder.messages, ElementsAre("after continue"));
  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.code(), Code::kOk) << recorder.closes[0].message;
}

// nghttp2 (1.52 as Debian patches it) takes at most eight CONTINUATION frames after a
// HEADERS frame, about 144 KiB of header block at the default frame size: past that the
// orbel has broken the connection, and every call on it ends.
TEST_F(H2ClientTest, HugeHeaderBlockFailsTheConnectionCleanly) {
  Recorder big, other;
  auto [big_id, big_stream] = Open(big);
  auto [other_id, other_stream] = Open(other);
  ASSERT_NE(other_stream, 0);
  Fields fields = {{":status", "200"}, {"content-type", "application/grpc"}};
  for (int i = 0; i < 20; ++i) {
    fields.emplace_back("x-big-" + std::to_string(i), std::string(60000, 'v'));
  }
  peer_.SendHeaders(big_stream, fields);
  peer_.SendMessage(big_stream, "never told");
  EXPECT_FALSE(Pump().ok());
  for (Recorder* recorder : {&big, &other}) {
    ASSERT_EQ(recorder->closes.size(), 1u);
    EXPECT_EQ(recorder->code(), Code::kUnavailable);
    EXPECT_THAT(recorder->headers, IsEmpty());
    EXPECT_THAT(recorder->messages, IsEmpty());
  }
  EXPECT_FALSE(client_.usable());
  EXPECT_EQ(client_.open_calls(), 0u);
}

// HPACK lets a small block name one table entry many times over: what the block decodes to
// is bounded per call, and only that call ends.
TEST_F(H2ClientTest, AHeaderBlockThatDecodesPastTheLimitEndsOnlyItsCall) {
  Recorder big, other;
  auto [big_id, big_stream] = Open(big);
  auto [other_id, other_stream] = Open(other);
  ASSERT_NE(other_stream, 0);
  Fields fields = {{":status", "200"}, {"content-type", "application/grpc"}};
  // Small enough for the sender to keep in its table, so each repeat costs it one byte.
  for (int i = 0; i < 600; ++i) fields.emplace_back("x-same", std::string(2000, 'v'));
  peer_.SendHeaders(big_stream, fields);
  peer_.Answer(other_stream, {"fine"}, {{"grpc-status", "0"}});
  absl::Status pumped = Pump();
  ASSERT_TRUE(pumped.ok()) << pumped;
  ASSERT_EQ(big.closes.size(), 1u);
  EXPECT_EQ(big.code(), Code::kResourceExhausted) << big.closes[0].message;
  EXPECT_THAT(big.headers, IsEmpty());
  EXPECT_EQ(other.code(), Code::kOk);
  EXPECT_THAT(other.messages, ElementsAre("fine"));
  EXPECT_TRUE(client_.usable());
}

TEST_F(H2ClientTest, CallsOverTheServersStreamLimitWaitTheirTurn) {
  peer_.Settings({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  ASSERT_TRUE(Pump().ok());
  Recorder first, second, third;
  auto [first_id, first_stream] = Open(first);
  ASSERT_NE(first_stream, 0);
  for (Recorder* waiting : {&second, &third}) {
    absl::StatusOr<int32_t> id = client_.Open(Request(), waiting);
    ASSERT_TRUE(id.ok()) << id.status();
    client_.Send(*id, waiting == &second ? "second" : "third", /*last=*/true);
    // The third gives up before its turn: it never reaches the server.
    if (waiting == &third) client_.Cancel(*id);
  }
  ASSERT_TRUE(Pump().ok());
  EXPECT_EQ(peer_.stream_ids().size(), 1u);

  peer_.Answer(first_stream, {"one"});
  ASSERT_TRUE(Pump().ok());
  EXPECT_EQ(first.code(), Code::kOk);
  EXPECT_TRUE(first.closed());
  ASSERT_EQ(peer_.stream_ids().size(), 2u);
  int32_t second_stream = peer_.stream_ids()[1];
  EXPECT_THAT(peer_.Messages(second_stream), ElementsAre("second"));
  peer_.Answer(second_stream, {"two"});
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(second.messages, ElementsAre("two"));
  EXPECT_EQ(second.code(), Code::kOk);
  EXPECT_TRUE(second.closed());
  EXPECT_EQ(peer_.stream_ids().size(), 2u);
  EXPECT_THAT(third.events, IsEmpty());
  EXPECT_EQ(third.requests_sent, 0);
  EXPECT_EQ(client_.open_calls(), 0u);
}

TEST_F(H2ClientTest, FailClosesEveryCallWithItsStatusAndRefusesNewOnes) {
  Recorder first, second;
  auto [first_id, first_stream] = Open(first);
  auto [second_id, second_stream] = Open(second);
  ASSERT_NE(second_stream, 0);
  peer_.SendHeaders(first_stream, {{":status", "200"}, {"content-type", "application/grpc"}});
  ASSERT_TRUE(Pump().ok());
  ASSERT_EQ(first.headers.size(), 1u);

  client_.Fail(absl::UnavailableError("orbel connection closed"));
  for (Recorder* recorder : {&first, &second}) {
    ASSERT_EQ(recorder->closes.size(), 1u);
    EXPECT_EQ(recorder->code(), Code::kUnavailable);
    EXPECT_EQ(recorder->closes[0].message, "orbel connection closed");
  }
  EXPECT_EQ(client_.open_calls(), 0u);
  EXPECT_FALSE(client_.usable());
  Recorder late;
  EXPECT_FALSE(client_.Open(Request(), &late).ok());
  // Calls that are gone take no more work, and tell nothing more.
  client_.Send(first_id, "late");
  client_.Cancel(second_id);
  EXPECT_EQ(first.closes.size(), 1u);
  EXPECT_EQ(second.closes.size(), 1u);
  EXPECT_FALSE(late.closed());
}

TEST_F(H2ClientTest, GoAwayClosesLaterStreamsAndRefusesNewCalls) {
  Recorder kept_first, kept_second, dropped;
  auto [first_id, first_stream] = Open(kept_first);
  auto [second_id, second_stream] = Open(kept_second);
  auto [dropped_id, dropped_stream] = Open(dropped);
  ASSERT_NE(dropped_stream, 0);
  ASSERT_LT(second_stream, dropped_stream);

  peer_.GoAway(second_stream);
  ASSERT_TRUE(Pump().ok());
  ASSERT_EQ(dropped.closes.size(), 1u);
  EXPECT_EQ(dropped.code(), Code::kUnavailable);
  EXPECT_FALSE(kept_first.closed());
  EXPECT_FALSE(kept_second.closed());
  Recorder late;
  EXPECT_FALSE(client_.Open(Request(), &late).ok());

  // The calls below the line still finish normally.
  peer_.Answer(first_stream, {"one"});
  peer_.Answer(second_stream, {"two"});
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(kept_first.messages, ElementsAre("one"));
  EXPECT_THAT(kept_second.messages, ElementsAre("two"));
  EXPECT_EQ(kept_first.code(), Code::kOk);
  EXPECT_EQ(kept_second.code(), Code::kOk);
  EXPECT_TRUE(kept_first.closed() && kept_second.closed());
  EXPECT_EQ(client_.open_calls(), 0u);
}

TEST_F(H2ClientTest, CancelResetsTheStreamAndSilencesTheObserver) {
  Recorder cancelled, other;
  auto [id, stream] = Open(cancelled);
  auto [other_id, other_stream] = Open(other);
  ASSERT_NE(other_stream, 0);
  // The server's whole answer is already on its way when the client cancels.
  peer_.Answer(stream, {"too late"}, {{"grpc-status", "0"}});
  peer_.Answer(other_stream, {"for other"});
  std::string answer = peer_.Drain();
  const int sent_before = cancelled.requests_sent;
  client_.Cancel(id);
  ASSERT_TRUE(client_.Receive(answer).ok());
  ASSERT_TRUE(Pump().ok());

  EXPECT_THAT(cancelled.events, IsEmpty());
  EXPECT_EQ(peer_.stream(stream).reset_code, NGHTTP2_CANCEL);
  EXPECT_THAT(other.messages, ElementsAre("for other"));
  EXPECT_EQ(other.code(), Code::kOk);
  EXPECT_TRUE(other.closed());
  // Cancelling again, or sending on the cancelled call, does nothing.
  client_.Cancel(id);
  client_.Send(id, "after cancel");
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(cancelled.events, IsEmpty());
  EXPECT_EQ(cancelled.requests_sent, sent_before);
  EXPECT_TRUE(client_.usable());
}

// A cancelled call is no longer open, though nghttp2 keeps its stream until the reset is
// answered: the connection uses the count to know when it may close.
TEST_F(H2ClientTest, CancelledCallsNoLongerCountAsOpen) {
  Recorder cancelled, other;
  auto [id, stream] = Open(cancelled);
  auto [other_id, other_stream] = Open(other);
  ASSERT_NE(other_stream, 0);
  EXPECT_EQ(client_.open_calls(), 2u);
  client_.Cancel(id);
  EXPECT_EQ(client_.open_calls(), 1u);
  // Cancelled before the server heard of it at all.
  Recorder unsent;
  absl::StatusOr<int32_t> unsent_id = client_.Open(Request(), &unsent);
  ASSERT_TRUE(unsent_id.ok());
  client_.Cancel(*unsent_id);
  EXPECT_EQ(client_.open_calls(), 1u);
  ASSERT_TRUE(Pump().ok());
  EXPECT_EQ(client_.open_calls(), 1u);
  EXPECT_EQ(peer_.stream_ids().size(), 2u);
  EXPECT_THAT(unsent.events, IsEmpty());
}

TEST_F(H2ClientTest, PausedCallStopsAtItsWindowWithoutHoldingOthers) {
  Recorder paused, flowing;
  auto [paused_id, paused_stream] = Open(paused);
  auto [flowing_id, flowing_stream] = Open(flowing);
  ASSERT_NE(flowing_stream, 0);
  client_.Pause(paused_id);

  // Four stream windows' worth for each call.
  constexpr size_t kMessages = 64;
  const size_t message_size = kStreamWindowBytes / 16;
  std::vector<std::string> sent;
  for (size_t i = 0; i < kMessages; ++i) {
    std::string message(message_size, static_cast<char>('a' + i % 26));
    message.replace(0, std::to_string(i).size(), std::to_string(i));
    sent.push_back(message);
  }
  peer_.Answer(paused_stream, sent);
  peer_.Answer(flowing_stream, sent);
  ASSERT_TRUE(Pump().ok());

  EXPECT_EQ(flowing.messages, sent);
  EXPECT_EQ(flowing.code(), Code::kOk);
  EXPECT_TRUE(flowing.closed());
  EXPECT_EQ(peer_.RemoteWindow(paused_stream), 0);
  EXPECT_LE(peer_.stream(paused_stream).data_sent, kStreamWindowBytes);
  EXPECT_FALSE(paused.closed());
  EXPECT_LT(paused.messages.size(), kMessages / 4);

  client_.Resume(paused_id);
  ASSERT_TRUE(Pump().ok());
  EXPECT_EQ(paused.messages, sent);
  EXPECT_EQ(paused.code(), Code::kOk);
  EXPECT_TRUE(paused.closed());
  EXPECT_EQ(client_.open_calls(), 0u);
}

TEST_F(H2ClientTest, RequestSentComesOnceTheMessagesAreInTheOutput) {
  Recorder recorder;
  auto [id, stream] = Open(recorder, Request(), /*close_send=*/false);
  ASSERT_NE(stream, 0);

  client_.Send(id, "small");
  EXPECT_EQ(recorder.requests_sent, 0);
  std::string out;
  ASSERT_TRUE(client_.TakeOutput(out).ok());
  EXPECT_EQ(recorder.requests_sent, 1);
  peer_.Feed(out);
  EXPECT_THAT(peer_.Messages(stream), ElementsAre("small"));

  // A message larger than the server's window leaves in pieces: sent only when whole.
  const std::string big(200000, 'b');
  client_.Send(id, big, /*last=*/true);
  out.clear();
  ASSERT_TRUE(client_.TakeOutput(out).ok());
  peer_.Feed(out);
  EXPECT_EQ(recorder.requests_sent, 1);
  EXPECT_LT(peer_.stream(stream).data.size(), big.size());
  ASSERT_TRUE(Pump().ok());
  EXPECT_EQ(recorder.requests_sent, 2);
  EXPECT_THAT(peer_.Messages(stream), ElementsAre("small", big));
  EXPECT_TRUE(peer_.stream(stream).end_stream);
  EXPECT_FALSE(recorder.closed());
}

TEST_F(H2ClientTest, ObserversMayCallTheClientFromTheirCallbacks) {
  Recorder a, b, c;
  auto [a_id, a_stream] = Open(a, Request(), /*close_send=*/false);
  auto [b_id, b_stream] = Open(b);
  ASSERT_NE(b_stream, 0);
  client_.Send(a_id, "request 1");
  std::optional<int32_t> c_id;
  // Structured bindings are captured by name: clang 14 cannot capture them implicitly.
  a.on_headers = [&, b_id = b_id] { client_.Cancel(b_id); };
  a.on_message = [&, a_id = a_id] { client_.Send(a_id, "request 2", /*last=*/true); };
  a.on_close = [&] {
    absl::StatusOr<int32_t> opened = client_.Open(Request("/echo.Echo/Next"), &c);
    ASSERT_TRUE(opened.ok()) << opened.status();
    c_id = *opened;
  };
  // All of it arrives in one read: A's headers, B's headers, A's message, B's message.
  peer_.SendHeaders(a_stream, {{":status", "200"}, {"content-type", "application/grpc"}});
  peer_.SendHeaders(b_stream, {{":status", "200"}, {"content-type", "application/grpc"}});
  peer_.SendMessage(a_stream, "reply 1");
  peer_.SendMessage(b_stream, "for b");
  peer_.SendTrailers(b_stream, {{"grpc-status", "0"}});
  ASSERT_TRUE(client_.Receive(peer_.Drain()).ok());
  EXPECT_THAT(a.events, ElementsAre("headers", "message"));
  EXPECT_THAT(b.events, IsEmpty());

  // B's answer was complete when A's headers cancelled it: there is nothing left to reset,
  // and B's observer hears nothing of it.
  ASSERT_TRUE(Pump().ok());
  EXPECT_THAT(peer_.Messages(a_stream), ElementsAre("request 1", "request 2"));
  EXPECT_TRUE(peer_.stream(a_stream).end_stream);

  peer_.SendTrailers(a_stream, {{"grpc-status", "0"}});
  ASSERT_TRUE(Pump().ok());
  EXPECT_EQ(a.code(), Code::kOk);
  ASSERT_TRUE(c_id.has_value());
  ASSERT_EQ(peer_.stream_ids().size(), 3u);
  EXPECT_EQ(peer_.Header(peer_.stream_ids()[2], ":path"), "/echo.Echo/Next");
  EXPECT_THAT(b.events, IsEmpty());
  EXPECT_FALSE(c.closed());
}

}  // namespace
}  // namespace relay

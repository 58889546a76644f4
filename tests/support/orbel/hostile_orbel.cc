// An orbel that misbehaves on purpose, for the daemon's tests: it serves HTTP/2 on
// QUOR_ORBEL_PORT as a gRPC server would, but answers each method with a fault. The
// method's name picks the fault:
//   Unfinished        states a message of 4 GiB - 1 and sends up to 512 MiB of it, as fast
//                     as the stream window allows, never finishing it
//   FiveMebibytes     one whole message of 5 MiB, then status OK
//   OkWithMessage     one small message, then status OK with grpc-message "OK" and a trailer
//   Silent            the answer's headers, then nothing: only the caller can end the call
//   ResetMidAnswer    headers and part of a message, then RST_STREAM (INTERNAL_ERROR)
//   GoAwayMidAnswer   headers and part of a message, then GOAWAY naming no stream as
//                     processed, so that the call being answered is disowned
//   HpackBomb         GOAWAY naming this call as the last, then one HEADERS frame of about
//                     16 KiB that decodes to about 48 MB: a 4000-byte header put into the
//                     HPACK dynamic table, then 12,000 one-byte references to it
//   EndlessContinuation  HEADERS without END_HEADERS, then CONTINUATION frames of header
//                     fields, never the end of the block: up to 64 MiB, or until the
//                     connection closes
//   PingFlood         headers, then 100,000 PING frames in one burst; status OK after them
//                     if the connection is still open
//   SettingsFlood     the same with 100,000 empty SETTINGS frames
//   DataPastTheWindow headers, then 16 KiB messages in DATA frames without regard to the
//                     stream window, up to 32 MiB; once the daemon resets the stream for it,
//                     the orbel exits with status 3, so that a test knows the reset came
//                     without reading the answer (no reset within 10 s after the last
//                     byte: the orbel closes the connection)
// Any other method is answered UNIMPLEMENTED. One thread per connection; it ends when its
// connection does.
//
// The raw modes write frames to the socket themselves, once nghttp2's own output is out.
// Frames of their own leave nghttp2's view of the connection behind: HpackBomb's table
// entry is one the orbel's encoder knows nothing of, hence its GOAWAY first, so that the
// daemon sends no later call to a connection whose headers it would decode wrongly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/nghttp2_fields.h"

namespace {

constexpr uint32_t kStatedUnfinishedBytes = 0xffffffff;
constexpr uint64_t kMostUnfinishedBytes = uint64_t{512} << 20;
constexpr size_t kFiveMebibytes = size_t{5} << 20;
// The largest frame payload a peer must take without saying otherwise (RFC 9113, 4.2).
constexpr size_t kFrameBytes = 16384;
constexpr size_t kBombValueBytes = 4000;  // fits the default 4096-byte HPACK table
constexpr int kBombReferences = 12000;
constexpr uint64_t kMostContinuationBytes = uint64_t{64} << 20;
constexpr int kFloodFrames = 100000;
constexpr uint64_t kMostOverflowBytes = uint64_t{32} << 20;
constexpr int kExitAfterOverflowReset = 3;

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Prefix(uint32_t size) {
  std::string prefix(5, '\0');
  for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  return prefix;
}

std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (24 - 8 * i));
  return bytes;
}

// One HTTP/2 frame as it goes on the wire (RFC 9113, 4.1).
std::string RawFrame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  std::string frame = BigEndian32(static_cast<uint32_t>(payload.size()) << 8).substr(0, 3);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  frame += BigEndian32(static_cast<uint32_t>(stream) & 0x7fffffff);
  frame.append(payload);
  return frame;
}

std::string GoAwayFrame(int32_t last_stream) {
  return RawFrame(NGHTTP2_GOAWAY, 0, 0, BigEndian32(last_stream) + BigEndian32(NGHTTP2_NO_ERROR));
}

// An HPACK integer with an N-bit prefix, the prefix's other bits set to `high_bits`
// (RFC 7541, 5.1).
std::string HpackInteger(int prefix_bits, uint8_t high_bits, size_t value) {
  const size_t most_in_prefix = (size_t{1} << prefix_bits) - 1;
  std::string bytes;
  if (value < most_in_prefix) {
    bytes += static_cast<char>(high_bits | value);
    return bytes;
  }
  bytes += static_cast<char>(high_bits | most_in_prefix);
  for (value -= most_in_prefix; value >= 128; value /= 128) {
    bytes += static_cast<char>(0x80 | (value % 128));
  }
  bytes += static_cast<char>(value);
  return bytes;
}

// A literal field that no table keeps (RFC 7541, 6.2.2), so it leaves both HPACK tables
// as they were.
std::string UnindexedField(std::string_view name, std::string_view value) {
  std::string field = HpackInteger(4, 0x00, 0);
  field += HpackInteger(7, 0x00, name.size());
  field.append(name);
  field += HpackInteger(7, 0x00, value.size());
  field.append(value);
  return field;
}

// ":status: 200" (static entry 8) and gRPC's content type, leaving the tables alone.
std::string AnswerHeaderBlock() {
  return HpackInteger(7, 0x80, 8) + UnindexedField("content-type", "application/grpc");
}

std::string HpackBombBlock() {
  std::string block = AnswerHeaderBlock();
  // A literal with incremental indexing and a new name: it becomes dynamic entry 62.
  block += HpackInteger(6, 0x40, 0);
  block += HpackInteger(7, 0x00, 6) + "x-bomb";
  block += HpackInteger(7, 0x00, kBombValueBytes) + std::string(kBombValueBytes, 'b');
  const std::string reference = HpackInteger(7, 0x80, 62);
  for (int i = 0; i < kBombReferences; ++i) block += reference;
  return block;
}

// How an answer that `Answer` describes ends once its bytes are out.
enum class Ending { kNever, kTrailers, kReset, kGoAway };

// One answer being sent: its DATA bytes, produced as nghttp2 asks for them.
struct Answer {
  std::string head;  // bytes sent first (prefixes, whole messages)
  size_t head_sent = 0;
  uint64_t filler_left = 0;  // then this many filler bytes
  Ending ending = Ending::kNever;
  Fields trailers;  // for kTrailers
};

// The faults written as frames of the orbel's own, after nghttp2's output.
enum class RawAttack {
  kHpackBomb,
  kEndlessContinuation,
  kPingFlood,
  kSettingsFlood,
  kDataPastTheWindow
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Connection() {
    nghttp2_session_del(session_);
    close(fd_);
  }

  void Serve() {
    for (;;) {
      if (!Flush()) return;
      while (!attacks_.empty()) {
        auto [id, attack] = attacks_.front();
        attacks_.pop_front();
        if (!Run(id, attack) || !Flush()) return;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        return Linger();
      }
      if (!ReadOnce()) return;
    }
  }

 private:
  // HTTP/2 is over here, but the daemon may still be sending: closing now would reset the
  // connection, and a reset can overtake the last frames (a GOAWAY) on their way in. The
  // daemon closes first, or the wait for it ends.
  void Linger() {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno != EINTR) return;
    }
  }

  // Reads what the daemon sent, waiting for it, and feeds nghttp2.
  bool ReadOnce() {
    uint8_t buffer[64 * 1024];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      return nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n)) >= 0;
    }
  }

  bool WriteAll(std::string_view bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t w = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    return true;
  }

  bool Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) {
        if (!goaway_due_) return true;
        goaway_due_ = false;
        // Last stream 0: none of the calls on the connection was processed, not even the
        // one half answered.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        continue;
      }
      if (!WriteAll(std::string_view(reinterpret_cast<const char*>(data), n))) return false;
    }
  }

  void SubmitHeaders(int32_t id, uint8_t flags, const Fields& fields) {
    std::vector<nghttp2_nv> nva = orbel_test::NghttpFields(fields);
    nghttp2_submit_headers(session_, flags, id, nullptr, nva.data(), nva.size(), nullptr);
  }

  void Respond(int32_t id, const std::string& path) {
    static const Fields kAnswerHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};
    std::string method = path.substr(path.rfind('/') + 1);
    Answer answer;
    if (method == "Unfinished") {
      answer.head = Prefix(kStatedUnfinishedBytes);
      answer.filler_left = kMostUnfinishedBytes;
    } else if (method == "FiveMebibytes") {
      answer.head = Prefix(kFiveMebibytes) + std::string(kFiveMebibytes, 'f');
      answer.ending = Ending::kTrailers;
      answer.trailers = {{"grpc-status", "0"}};
    } else if (method == "OkWithMessage") {
      answer.head = Prefix(2) + "hi";
      answer.ending = Ending::kTrailers;
      answer.trailers = {{"grpc-status", "0"}, {"grpc-message", "OK"}, {"x-orbel-trailer", "t"}};
    } else if (method == "ResetMidAnswer" || method == "GoAwayMidAnswer") {
      answer.head = Prefix(100) + "part of a message";
      answer.ending = method == "ResetMidAnswer" ? Ending::kReset : Ending::kGoAway;
    } else if (method == "Silent") {
      SubmitHeaders(id, NGHTTP2_FLAG_NONE, kAnswerHeaders);
      return;
    } else if (method == "HpackBomb" || method == "EndlessContinuation") {
      // Their headers are the attack: nghttp2 sends none.
      attacks_.emplace_back(
          id, method == "HpackBomb" ? RawAttack::kHpackBomb : RawAttack::kEndlessContinuation);
      return;
    } else if (method == "PingFlood" || method == "SettingsFlood" ||
               method == "DataPastTheWindow") {
      SubmitHeaders(id, NGHTTP2_FLAG_NONE, kAnswerHeaders);
      attacks_.emplace_back(id, method == "PingFlood"       ? RawAttack::kPingFlood
                                : method == "SettingsFlood" ? RawAttack::kSettingsFlood
                                                            : RawAttack::kDataPastTheWindow);
      return;
    } else {
      SubmitHeaders(id, NGHTTP2_FLAG_END_STREAM,
                    {{":status", "200"},
                     {"content-type", "application/grpc"},
                     {"grpc-status", "12"},
                     {"grpc-message", "unknown method " + method}});
      return;
    }
    answers_[id] = std::move(answer);
    std::vector<nghttp2_nv> nva = orbel_test::NghttpFields(kAnswerHeaders);
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadAnswer;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
  }

  // Runs one raw attack on stream `id`; false once the connection is over.
  bool Run(int32_t id, RawAttack attack) {
    switch (attack) {
      case RawAttack::kHpackBomb:
        return WriteAll(GoAwayFrame(id) +
                        RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, HpackBombBlock()));
      case RawAttack::kEndlessContinuation: {
        if (!WriteAll(RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, id, AnswerHeaderBlock()))) {
          return false;
        }
        // Whole fields in every frame; the block itself never ends.
        std::string fields;
        const std::string field = UnindexedField("x-more", std::string(100, 'c'));
        while (fields.size() + field.size() <= kFrameBytes) fields += field;
        const std::string frame = RawFrame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_NONE, id, fields);
        for (uint64_t sent = 0; sent < kMostContinuationBytes; sent += frame.size()) {
          if (!WriteAll(frame)) return false;
        }
        return true;  // the connection is stuck inside the block from here on
      }
      case RawAttack::kPingFlood:
      case RawAttack::kSettingsFlood: {
        const std::string frame =
            attack == RawAttack::kPingFlood
                ? RawFrame(NGHTTP2_PING, NGHTTP2_FLAG_NONE, 0, std::string(8, 'p'))
                : RawFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0, "");
        std::string flood;
        flood.reserve(frame.size() * kFloodFrames);
        for (int i = 0; i < kFloodFrames; ++i) flood += frame;
        if (!WriteAll(flood)) return false;
        SubmitHeaders(id, NGHTTP2_FLAG_END_STREAM, {{"grpc-status", "0"}});
        return true;
      }
      case RawAttack::kDataPastTheWindow: {
        const std::string message = Prefix(kFrameBytes - 5) + std::string(kFrameBytes - 5, 'w');
        const std::string frame = RawFrame(NGHTTP2_DATA, NGHTTP2_FLAG_NONE, id, message);
        overflowing_ = id;
        for (uint64_t sent = 0; sent < kMostOverflowBytes; sent += frame.size()) {
          if (!WriteAll(frame)) return false;
          // What the daemon answers is read as it comes, to stop at its reset.
          pollfd readable{fd_, POLLIN, 0};
          while (poll(&readable, 1, 0) == 1) {
            if (!ReadOnce()) return false;
            ExitOnceReset(id);
          }
        }
        // A daemon that reads on while its socket stays full sends its reset only once the
        // orbel stops writing: it may still come.
        timeval limit{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        while (ReadOnce()) ExitOnceReset(id);
        return false;
      }
    }
    return false;
  }

  void ExitOnceReset(int32_t id) {
    if (!overflow_reset_) return;
    std::fprintf(stderr, "hostile_orbel: the daemon reset stream %d: %s\n", id,
                 nghttp2_http2_strerror(NGHTTP2_FLOW_CONTROL_ERROR));
    std::_Exit(kExitAfterOverflowReset);
  }

  static ssize_t ReadAnswer(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Connection*>(user);
    Answer& answer = self->answers_[id];
    size_t n = 0;
    if (answer.head_sent < answer.head.size()) {
      n = std::min(length, answer.head.size() - answer.head_sent);
      std::memcpy(buffer, answer.head.data() + answer.head_sent, n);
      answer.head_sent += n;
    } else if (answer.filler_left > 0) {
      n = static_cast<size_t>(std::min<uint64_t>(length, answer.filler_left));
      std::memset(buffer, 'u', n);
      answer.filler_left -= n;
    }
    bool done = answer.head_sent == answer.head.size() && answer.filler_left == 0;
    if (!done) return static_cast<ssize_t>(n);
    switch (answer.ending) {
      case Ending::kNever:
        // The unfinished message stays unfinished: nothing more, and no end.
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
        return static_cast<ssize_t>(n);
      case Ending::kReset:
        // nghttp2 answers this with RST_STREAM (INTERNAL_ERROR), after the bytes so far.
        if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        return static_cast<ssize_t>(n);
      case Ending::kGoAway:
        if (n == 0) {
          self->goaway_due_ = true;
          return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
      case Ending::kTrailers:
        break;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::vector<nghttp2_nv> nva = orbel_test::NghttpFields(answer.trailers);
    nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
      static_cast<Connection*>(user)->paths_[frame->hd.stream_id] =
          std::string(reinterpret_cast<const char*>(value), value_length);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->Respond(frame->hd.stream_id, self->paths_[frame->hd.stream_id]);
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->hd.stream_id == self->overflowing_ &&
        frame->rst_stream.error_code == NGHTTP2_FLOW_CONTROL_ERROR) {
      self->overflow_reset_ = true;
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    self->answers_.erase(id);
    self->paths_.erase(id);
    return 0;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::string> paths_;
  std::map<int32_t, Answer> answers_;
  std::deque<std::pair<int32_t, RawAttack>> attacks_;  // due once nghttp2's output is out
  bool goaway_due_ = false;
  int32_t overflowing_ = 0;  // the stream DataPastTheWindow writes to, while it does
  bool overflow_reset_ = false;
};

}  // namespace

int main() {
  const char* port = std::getenv("QUOR_ORBEL_PORT");
  if (port == nullptr) {
    std::fprintf(stderr, "hostile_orbel: QUOR_ORBEL_PORT is not set\n");
    return 2;
  }
  // A daemon that closes a connection mid-attack ends that connection's thread, not the
  // orbel.
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("hostile_orbel: listen");
    return 1;
  }
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // Each frame goes out as nghttp2 or an attack writes it, not after the daemon's ACK.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([fd] { Connection(fd).Serve(); }).detach();
  }
}

// An orbel that misbehaves on purpose, for the daemon's tests: it serves HTTP/2 on
// QUOR_ORBEL_PORT as a gRPC server would, but answers each method with a fault. The
// method's name picks the fault:
//   Unfinished      states a message of 4 GiB - 1 and sends up to 512 MiB of it, as fast as
//                   the stream window allows, never finishing it
//   FiveMebibytes   one whole message of 5 MiB, then status OK
//   OkWithMessage   one small message, then status OK with grpc-message "OK" and a trailer
// Any other method is answered UNIMPLEMENTED. One thread per connection; it ends when its
// connection does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Prefix(uint32_t size) {
  std::string prefix(5, '\0');
  for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  return prefix;
}

// One answer being sent: its DATA bytes, produced as nghttp2 asks for them.
struct Answer {
  std::string head;  // bytes sent first (prefixes, whole messages)
  size_t head_sent = 0;
  uint64_t filler_left = 0;  // then this many filler bytes
  Fields trailers;           // sent after the data, if any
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
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
      if (!Flush()) return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
      ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (nghttp2_session_mem_recv(session_, buffer.data(), static_cast<size_t>(n)) < 0) return;
    }
  }

 private:
  bool Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = write(fd_, data + sent, static_cast<size_t>(n - sent));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        sent += w;
      }
    }
  }

  void Respond(int32_t id, const std::string& path) {
    std::string method = path.substr(path.rfind('/') + 1);
    Answer answer;
    if (method == "Unfinished") {
      answer.head = Prefix(kStatedUnfinishedBytes);
      answer.filler_left = kMostUnfinishedBytes;
    } else if (method == "FiveMebibytes") {
      answer.head = Prefix(kFiveMebibytes) + std::string(kFiveMebibytes, 'f');
      answer.trailers = {{"grpc-status", "0"}};
    } else if (method == "OkWithMessage") {
      answer.head = Prefix(2) + "hi";
      answer.trailers = {{"grpc-status", "0"}, {"grpc-message", "OK"}, {"x-orbel-trailer", "t"}};
    } else {
      Fields only = {{":status", "200"},
                     {"content-type", "application/grpc"},
                     {"grpc-status", "12"},
                     {"grpc-message", "unknown method " + method}};
      std::vector<nghttp2_nv> nva = orbel_test::NghttpFields(only);
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_END_STREAM, id, nullptr, nva.data(), nva.size(),
                             nullptr);
      return;
    }
    answers_[id] = std::move(answer);
    Fields headers = {{":status", "200"}, {"content-type", "application/grpc"}};
    std::vector<nghttp2_nv> nva = orbel_test::NghttpFields(headers);
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadAnswer;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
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
    if (answer.trailers.empty()) {
      // The unfinished message stays unfinished: nothing more, and no end.
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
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
};

}  // namespace

int main() {
  const char* port = std::getenv("QUOR_ORBEL_PORT");
  if (port == nullptr) {
    std::fprintf(stderr, "hostile_orbel: QUOR_ORBEL_PORT is not set\n");
    return 2;
  }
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
    std::thread([fd] { Connection(fd).Serve(); }).detach();
  }
}

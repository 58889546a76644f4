// A measuring prototype, not a part of the daemon: the unary gRPC-Web relay with the hop to
// the backend spoken as HTTP/2 by an nghttp2 client that lives on the front connection's own
// strand. A call is then parsing and framing on both sides on one thread, with no hand-off
// to any other thread, which is what it is here to measure against the daemon.
//
// usage: h2_relay_prototype PORT BACKEND_HOST:PORT [THREADS [shared|own]]
//
// THREADS (default 1) run either one shared io_context ("shared", the default, as the
// daemon's front door does) or one io_context each ("own"), connections handed out in turn,
// so that a connection's handlers never move between threads.
//
// It listens on 127.0.0.1:PORT for HTTP/1.1 keep-alive, takes `POST /pkg.Service/Method`
// with `content-type: application/grpc-web+proto` (the binary form only), and relays each
// call as gRPC over h2c (prior knowledge) to the backend. Each front connection gets its own
// backend connection and nghttp2 session, opened when the front connection is accepted and
// closed with it: both sockets and the session then share the strand and need no lock.
// The answer is one socket write: the HTTP/1.1 header block with content-length, the
// backend's DATA as it came, and the gRPC-Web trailer frame.
//
// Left out on purpose (see the benchmark notes): deadlines, cancellation, streams, readiness
// of a starting backend, message size limits, the text form, CORS, and any recovery from a
// lost backend connection (the front connection is closed with it).
#include <nghttp2/nghttp2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kHeaderLimitBytes = 16 * 1024;
constexpr std::size_t kBodyLimitBytes = 4 * 1024 * 1024;
constexpr std::size_t kBackendReadBytes = 64 * 1024;
// Large enough that a unary answer never waits for a WINDOW_UPDATE round trip.
constexpr int32_t kStreamWindowBytes = 1 << 20;
constexpr int32_t kConnectionWindowBytes = 16 << 20;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Request headers that belong to the HTTP/1.1 hop or that the relay sets itself.
bool DroppedRequestHeader(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "host" ||
         name == "content-length" || name == "content-type" || name == "x-grpc-web" ||
         name == "trailer" || name == "expect";
}

// Response headers that the HTTP/1.1 answer sets itself or that do not cross to it.
bool DroppedResponseHeader(std::string_view name) {
  return name.starts_with(":") || name == "content-type" || name == "content-length" ||
         name == "connection" || name == "transfer-encoding" || name == "keep-alive" ||
         name == "trailer" || name == "te";
}

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

void AppendBigEndian32(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket front, tcp::endpoint backend, std::string backend_text)
      : front_(std::move(front)),
        back_(front_.get_executor()),
        backend_(backend),
        backend_text_(std::move(backend_text)) {}

  ~Session() {
    closed_ = true;  // no answer from callbacks the session's deletion may still make
    if (h2_ != nullptr) nghttp2_session_del(h2_);
  }

  void Start() {
    back_.async_connect(backend_, [self = shared_from_this()](error_code ec) {
      self->OnBackendConnect(ec);
    });
  }

 private:
  // One call in flight per front connection: HTTP/1.1 without pipelining.
  struct Call {
    int32_t stream_id = -1;
    std::string request_body;
    std::size_t request_sent = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> trailers;
    std::string data;
    bool headers_done = false;
  };

  void OnBackendConnect(error_code ec) {
    if (ec) {
      std::fprintf(stderr, "backend connect: %s\n", ec.message().c_str());
      return Close();
    }
    error_code ignored;
    back_.set_option(tcp::no_delay(true), ignored);
    front_.set_option(tcp::no_delay(true), ignored);
    if (!StartHttp2()) return Close();
    FlushBackend();
    ReadBackend();
    ReadFront();
  }

  bool StartHttp2() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::OnFrameRecv);
    int rv = nghttp2_session_client_new(&h2_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindowBytes},
    };
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
      return false;
    }
    return nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindowBytes) == 0;
  }

  // ---- front: HTTP/1.1 ----

  void ReadFront() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimitBytes);
    parser_->body_limit(kBodyLimitBytes);
    http::async_read(front_, front_buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->OnFrontRead(ec);
                     });
  }

  void OnFrontRead(error_code ec) {
    if (ec) return Close();  // the page went away, or sent what is not HTTP/1.1
    http::request<http::string_body>& request = parser_->get();
    keep_alive_ = request.keep_alive();
    std::string content_type = Lower(request[http::field::content_type]);
    if (request.method() != http::verb::post || !content_type.starts_with("application/grpc-web") ||
        content_type.starts_with("application/grpc-web-text")) {
      return AnswerPlain("415 Unsupported Media Type");
    }
    StartCall(request);
  }

  void StartCall(http::request<http::string_body>& request) {
    call_ = Call{};
    call_.request_body = std::move(request.body());
    std::string path(request.target());
    static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme",
                             kHttp = "http", kPath = ":path", kAuthority = ":authority",
                             kContentType = "content-type", kGrpc = "application/grpc",
                             kTe = "te", kTrailers = "trailers";
    // nghttp2 copies the header block on submit, so these need only outlive the call.
    std::vector<std::pair<std::string, std::string>> passed;
    passed.reserve(16);
    for (const auto& field : request) {
      std::string name = Lower(field.name_string());
      if (DroppedRequestHeader(name)) continue;
      passed.emplace_back(std::move(name), std::string(field.value()));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(6 + passed.size());
    nva.push_back(Nv(kMethod, kPost));
    nva.push_back(Nv(kScheme, kHttp));
    nva.push_back(Nv(kPath, path));
    nva.push_back(Nv(kAuthority, backend_text_));
    nva.push_back(Nv(kContentType, kGrpc));
    nva.push_back(Nv(kTe, kTrailers));
    for (const auto& [name, value] : passed) nva.push_back(Nv(name, value));
    nghttp2_data_provider provider{};
    provider.source.ptr = &call_;
    provider.read_callback = &Session::ReadRequestBody;
    int32_t id = nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(), &provider, this);
    if (id < 0) return AnswerPlain("502 Bad Gateway");
    call_.stream_id = id;
    FlushBackend();
  }

  static ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* call = static_cast<Call*>(source->ptr);
    std::size_t left = call->request_body.size() - call->request_sent;
    std::size_t n = std::min(left, length);
    std::memcpy(buf, call->request_body.data() + call->request_sent, n);
    call->request_sent += n;
    if (call->request_sent == call->request_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void AnswerPlain(std::string_view status) {
    front_out_ = "HTTP/1.1 ";
    front_out_.append(status);
    front_out_.append("\r\ncontent-length: 0\r\n\r\n");
    keep_alive_ = false;
    WriteFront();
  }

  // The whole answer in one write: header block, the backend's DATA, the trailer frame.
  void AnswerCall(uint32_t error_code) {
    if (closed_) return;
    std::vector<std::pair<std::string, std::string>>* trailers = &call_.trailers;
    std::vector<std::pair<std::string, std::string>> reset;
    if (error_code != NGHTTP2_NO_ERROR) {
      reset = {{"grpc-status", "14"}, {"grpc-message", "stream reset by the backend"}};
      trailers = &reset;
    } else if (call_.trailers.empty()) {
      // A trailers-only answer: its status is in the one header block.
      trailers = &call_.headers;
    }
    std::string frame;
    for (const auto& [name, value] : *trailers) {
      if (name.starts_with(":") || name == "content-type") continue;
      frame.append(name).append(": ").append(value).append("\r\n");
    }
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/grpc-web+proto\r\n";
    if (!call_.trailers.empty()) {
      for (const auto& [name, value] : call_.headers) {
        if (DroppedResponseHeader(name)) continue;
        head.append(name).append(": ").append(value).append("\r\n");
      }
    }
    std::size_t length = call_.data.size() + 5 + frame.size();
    head.append("content-length: ").append(std::to_string(length)).append("\r\n\r\n");
    front_out_ = std::move(head);
    front_out_.reserve(front_out_.size() + length);
    front_out_.append(call_.data);
    front_out_.push_back(static_cast<char>(0x80));
    AppendBigEndian32(front_out_, static_cast<uint32_t>(frame.size()));
    front_out_.append(frame);
    call_.stream_id = -1;
    WriteFront();
  }

  void WriteFront() {
    asio::async_write(front_, asio::buffer(front_out_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        if (!self->keep_alive_) return self->Close();
                        self->ReadFront();
                      });
  }

  // ---- back: HTTP/2 ----

  void FlushBackend() {
    if (h2_ == nullptr) return;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      back_pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (back_writing_ || back_pending_.empty()) return;
    back_writing_ = true;
    std::swap(back_out_, back_pending_);
    back_pending_.clear();
    asio::async_write(back_, asio::buffer(back_out_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->back_writing_ = false;
                        if (ec) return self->Close();
                        self->FlushBackend();
                      });
  }

  void ReadBackend() {
    back_.async_read_some(asio::buffer(back_in_, sizeof back_in_),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->OnBackendRead(ec, n);
                          });
  }

  void OnBackendRead(error_code ec, std::size_t n) {
    if (ec) return Close();
    ssize_t used = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(back_in_), n);
    if (used < 0) {
      std::fprintf(stderr, "backend HTTP/2: %s\n", nghttp2_strerror(static_cast<int>(used)));
      return Close();
    }
    FlushBackend();  // SETTINGS and PING acks, WINDOW_UPDATEs
    if (!closed_) ReadBackend();
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    auto* self = static_cast<Session*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->call_.stream_id) {
      return 0;
    }
    auto& list = self->call_.headers_done ? self->call_.trailers : self->call_.headers;
    list.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                      std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Session*>(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self->call_.stream_id) {
      self->call_.headers_done = true;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data) {
    auto* self = static_cast<Session*>(user_data);
    if (stream_id == self->call_.stream_id) {
      self->call_.data.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data) {
    auto* self = static_cast<Session*>(user_data);
    if (stream_id == self->call_.stream_id) self->AnswerCall(error_code);
    return 0;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    front_.shutdown(tcp::socket::shutdown_both, ignored);
    front_.close(ignored);
    back_.close(ignored);
  }

  tcp::socket front_;
  tcp::socket back_;
  tcp::endpoint backend_;
  std::string backend_text_;
  nghttp2_session* h2_ = nullptr;
  beast::flat_buffer front_buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  bool closed_ = false;
  Call call_;
  std::string front_out_;
  std::string back_pending_;
  std::string back_out_;
  bool back_writing_ = false;
  char back_in_[kBackendReadBytes];
};

// Each accepted connection gets a strand on the next io_context in turn.
void Accept(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
            std::size_t next, const tcp::endpoint& backend, const std::string& backend_text) {
  acceptor.async_accept(
      asio::make_strand(*contexts[next % contexts.size()]),
      [&acceptor, &contexts, next, backend, backend_text](error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Session>(std::move(socket), backend, backend_text)->Start();
        if (acceptor.is_open()) Accept(acceptor, contexts, next + 1, backend, backend_text);
      });
}

int Usage(const char* name) {
  std::fprintf(stderr, "usage: %s PORT BACKEND_HOST:PORT [THREADS [shared|own]]\n", name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return Usage(argv[0]);
  int port = std::atoi(argv[1]);
  std::string backend_text = argv[2];
  std::size_t colon = backend_text.rfind(':');
  int threads = argc >= 4 ? std::atoi(argv[3]) : 1;
  std::string mode = argc == 5 ? argv[4] : "shared";
  if (port <= 0 || port > 65535 || colon == std::string::npos || threads < 1 ||
      (mode != "shared" && mode != "own")) {
    return Usage(argv[0]);
  }
  error_code ec;
  auto backend_address = asio::ip::make_address(backend_text.substr(0, colon), ec);
  if (ec) {
    std::fprintf(stderr, "bad backend address %s\n", backend_text.c_str());
    return 2;
  }
  tcp::endpoint backend(backend_address,
                        static_cast<unsigned short>(std::atoi(backend_text.c_str() + colon + 1)));

  // A concurrency hint of 1 lets Asio leave out the locking a shared scheduler needs.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  if (mode == "shared") {
    contexts.push_back(std::make_unique<asio::io_context>(threads));
  } else {
    for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& first = *contexts.front();
  tcp::acceptor acceptor(first);
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(local.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(local, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on %d: %s\n", port, ec.message().c_str());
    return 1;
  }
  acceptor.listen(asio::socket_base::max_listen_connections);
  Accept(acceptor, contexts, 0, backend, backend_text);

  // Idle contexts must keep running until the signal comes.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : contexts) guards.push_back(asio::make_work_guard(*context));
  asio::signal_set signals(first, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) {
    error_code ignored;
    acceptor.close(ignored);
    for (auto& context : contexts) context->stop();
  });

  std::printf("h2_relay_prototype on 127.0.0.1:%d to %s, %d thread(s), %s io_context\n", port,
              backend_text.c_str(), threads, mode == "shared" ? "one shared" : "one per thread");
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    asio::io_context& context = mode == "shared" ? first : *contexts[i];
    pool.emplace_back([&context] { context.run(); });
  }
  first.run();
  for (std::thread& t : pool) t.join();
  return 0;
}

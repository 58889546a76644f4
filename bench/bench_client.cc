// The benchmark's own client for the cases the generic load tools cannot make: a
// bidirectional echo (testorbel.Orbel/Chat) as a ping-pong, one message in flight per
// connection, and the 16 KiB server stream (testorbel.Orbel/Stream), each either directly
// over HTTP/2 with the generated gRPC stub or through the daemon over the grpc-websockets
// transport with Beast. Every connection runs on its own thread with blocking calls, the
// same way on both sides, so the two differ only in the path the bytes take.
//
// usage: bench_client ws-chat   PORT APP_HASH CONNECTIONS SECONDS WARMUP SIZE
//        bench_client grpc-chat PORT CONNECTIONS SECONDS WARMUP SIZE
//        bench_client ws-stream   PORT APP_HASH COUNT SIZE
//        bench_client grpc-stream PORT COUNT SIZE
//        bench_client web-stream  PORT APP_HASH COUNT SIZE
// Prints "BENCH name value" lines; exits 1 unless every call ended with status 0 and every
// answer was the expected one.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_orbel.grpc.pb.h"

// A WebSocket over a read-buffered socket ends the way one over the bare socket does.
namespace boost::beast {
template <class Stream, class Buffer>
void teardown(role_type role, buffered_read_stream<Stream, Buffer>& stream, error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}
}  // namespace boost::beast

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kIoTimeoutSeconds = 30;
constexpr size_t kReadPieceBytes = 64 * 1024;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_client: %s\n", why.c_str());
  std::exit(1);
}

int Number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 1 << 30) Fail(std::string("bad number ") + text);
  return static_cast<int>(value);
}

std::string Prefix(size_t size, unsigned char flag = 0) {
  std::string prefix(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) {
    prefix.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  return prefix;
}

// What every ping-pong thread gathers: round trips inside the measured window.
struct Tally {
  std::mutex mu;
  std::vector<uint32_t> round_trip_ns;
  uint64_t messages = 0;

  void Add(std::vector<uint32_t>& mine) {
    std::lock_guard lock(mu);
    messages += mine.size();
    round_trip_ns.insert(round_trip_ns.end(), mine.begin(), mine.end());
  }
};

// Runs `connections` threads of `loop(start, stop, latencies)` and prints the figures.
template <class Loop>
void PingPong(int connections, int seconds, int warmup, Loop loop) {
  Tally tally;
  Clock::time_point start = Clock::now() + std::chrono::seconds(warmup);
  Clock::time_point stop = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint32_t> mine;
      mine.reserve(1 << 16);
      loop(i, start, stop, mine);
      tally.Add(mine);
    });
  }
  for (auto& thread : threads) thread.join();
  if (tally.round_trip_ns.empty()) Fail("no round trip was measured");
  std::sort(tally.round_trip_ns.begin(), tally.round_trip_ns.end());
  const auto& v = tally.round_trip_ns;
  std::printf("BENCH messages %llu\n", static_cast<unsigned long long>(tally.messages));
  std::printf("BENCH messages_per_s %.0f\n", static_cast<double>(tally.messages) / seconds);
  std::printf("BENCH p50_us %u\n", v[(v.size() - 1) / 2] / 1000);
  std::printf("BENCH p99_us %u\n", v[(v.size() - 1) * 99 / 100] / 1000);
}

// Times one round trip, and keeps it when it lies inside the measured window. False once the
// window has passed.
template <class RoundTrip>
bool TimedRoundTrip(Clock::time_point start, Clock::time_point stop,
                    std::vector<uint32_t>& latencies, RoundTrip round_trip) {
  Clock::time_point before = Clock::now();
  if (before >= stop) return false;
  round_trip();
  if (before >= start) {
    latencies.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count()));
  }
  return true;
}

// The figures of one stream, with this process's own CPU time, which shows whether the client
// could have been the limit.
void PrintStream(uint64_t bytes, double elapsed) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("BENCH bytes %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("BENCH seconds %.3f\n", elapsed);
  std::printf("BENCH client_cpu_s %.3f\n", cpu);
  std::printf("BENCH mibs %.0f\n", static_cast<double>(bytes) / elapsed / 1048576);
}

testorbel::ChatRequest ChatText(int size) {
  testorbel::ChatRequest request;
  request.set_text(std::string(size, 'a'));
  return request;
}

// ---- direct, over HTTP/2 ----------------------------------------------------------------

std::unique_ptr<testorbel::Orbel::Stub> Stub(int port, int connection) {
  grpc::ChannelArguments args;
  // A distinct argument per connection keeps gRPC from sharing one HTTP/2 connection.
  args.SetInt("bench.connection", connection);
  return testorbel::Orbel::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

void GrpcChat(int port, int connections, int seconds, int warmup, int size) {
  testorbel::ChatRequest request = ChatText(size);
  PingPong(connections, seconds, warmup,
           [&](int i, Clock::time_point start, Clock::time_point stop, std::vector<uint32_t>& out) {
             auto stub = Stub(port, i);
             grpc::ClientContext context;
             context.set_deadline(std::chrono::system_clock::now() + (stop - Clock::now()) +
                                  std::chrono::seconds(kIoTimeoutSeconds));
             auto stream = stub->Chat(&context);
             testorbel::ChatReply reply;
             while (TimedRoundTrip(start, stop, out, [&] {
               if (!stream->Write(request) || !stream->Read(&reply)) Fail("direct Chat broke off");
               if (reply.text() != request.text()) Fail("direct Chat answered another text");
             })) {
             }
             stream->WritesDone();
             while (stream->Read(&reply)) {
             }
             grpc::Status status = stream->Finish();
             if (!status.ok()) Fail("direct Chat ended with " + status.error_message());
           });
}

void GrpcStream(int port, int count, int size) {
  auto stub = Stub(port, 0);
  testorbel::StreamRequest request;
  request.set_count(count);
  request.set_size(size);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  Clock::time_point begin = Clock::now();
  auto reader = stub->Stream(&context, request);
  testorbel::ChatReply reply;
  uint64_t bytes = 0;
  int messages = 0;
  while (reader->Read(&reply)) {
    bytes += reply.ByteSizeLong() + 5;
    ++messages;
  }
  grpc::Status status = reader->Finish();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!status.ok()) Fail("direct Stream ended with " + status.error_message());
  if (messages != count) Fail("direct Stream brought " + std::to_string(messages) + " answers");
  PrintStream(bytes, elapsed);
}

// ---- through the daemon, over the grpc-websockets transport ------------------------------

// An answer's bytes as gRPC-Web frames, whatever pieces they arrive in.
class FrameReader {
 public:
  void Add(std::string_view bytes) {
    if (start_ > 0 && start_ >= pending_.size() / 2) {  // drop what was taken
      pending_.erase(0, start_);
      start_ = 0;
    }
    pending_.append(bytes);
  }
  // The next whole frame (flag, bytes), if the bytes so far hold one.
  std::optional<std::pair<unsigned char, std::string>> Next() {
    if (pending_.size() - start_ < 5) return std::nullopt;
    size_t size = 0;
    for (size_t i = 1; i < 5; ++i)
      size = (size << 8) | static_cast<unsigned char>(pending_[start_ + i]);
    if (pending_.size() - start_ - 5 < size) return std::nullopt;
    std::pair<unsigned char, std::string> frame{static_cast<unsigned char>(pending_[start_]),
                                                pending_.substr(start_ + 5, size)};
    start_ += 5 + size;
    if (start_ == pending_.size()) {
      pending_.clear();
      start_ = 0;
    }
    return frame;
  }
  bool empty() const { return pending_.size() == start_; }

 private:
  std::string pending_;
  size_t start_ = 0;  // where the next frame begins
};

class WsCall {
 public:
  WsCall(int port, const std::string& path, const std::string& app_hash) : ws_(io_) {
    tcp::resolver resolver(io_);
    auto& socket = ws_.next_layer().next_layer();
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().capacity(kReadPieceBytes);
    ws_.next_layer().buffer().reserve(kReadPieceBytes);
    socket.set_option(tcp::no_delay(true));
    timeval timeout{kIoTimeoutSeconds, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, "grpc-websockets");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write(asio::buffer(
        "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\nx-orbel-app-hash: " +
        app_hash + "\r\nx-orbel-app-name: bench\r\n"));
  }

  // One request message: the flag byte, then the gRPC frame, as one WebSocket message.
  void Send(const google::protobuf::Message& message) {
    std::string bytes = Prefix(message.ByteSizeLong());
    bytes.insert(0, 1, '\0');
    message.AppendToString(&bytes);
    ws_.write(asio::buffer(bytes));
  }

  void EndRequests() { ws_.write(asio::buffer("\x01", 1)); }

  // The next answer's bytes, after any header frame; nullopt once the trailer frame came,
  // whose block is then in trailers().
  std::optional<std::string> Next() {
    for (;;) {
      auto [flag, payload] = NextFrame();
      if (flag == 0) return payload;
      if (flag != 0x80) Fail("an unknown frame flag");
      if (payload.find("grpc-status:") != std::string::npos) {
        trailers_ = payload;
        ended_ = true;
        return std::nullopt;
      }
    }
  }

  // Reads to the end of the call and fails unless it ended with status 0 and a close.
  void ExpectOk() {
    while (!ended_ && Next()) {
    }
    if (trailers_.find("grpc-status: 0\r\n") == std::string::npos) {
      Fail("a WebSocket call ended with: " + trailers_);
    }
    if (!frames_.empty()) Fail("bytes after the trailers");
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec != websocket::error::closed) Fail("no close after the trailers: " + ec.message());
  }

 private:
  // The answer's messages are one byte stream of frames, whatever their boundaries. Read
  // in pieces of up to 64 KiB into one buffer, as the gRPC-Web reader does, so that both
  // transports cost this client the same. Beast reads a frame's header through a 1,536-byte
  // buffer of its own; reading the socket through a 64 KiB buffer keeps that from costing
  // an extra small read per frame, which a browser does not pay either.
  std::pair<unsigned char, std::string> NextFrame() {
    for (;;) {
      if (auto frame = frames_.Next()) return *std::move(frame);
      size_t n = ws_.read_some(asio::buffer(piece_));
      frames_.Add(std::string_view(piece_.data(), n));
    }
  }

  asio::io_context io_;
  websocket::stream<beast::buffered_read_stream<tcp::socket, beast::flat_buffer>> ws_;
  beast::flat_buffer buffer_;
  std::vector<char> piece_ = std::vector<char>(kReadPieceBytes);
  FrameReader frames_;
  std::string trailers_;
  bool ended_ = false;
};

void WsChat(int port, const std::string& app_hash, int connections, int seconds, int warmup,
            int size) {
  testorbel::ChatRequest request = ChatText(size);
  PingPong(connections, seconds, warmup,
           [&](int, Clock::time_point start, Clock::time_point stop, std::vector<uint32_t>& out) {
             try {
               WsCall call(port, "/testorbel.Orbel/Chat", app_hash);
               testorbel::ChatReply reply;
               while (TimedRoundTrip(start, stop, out, [&] {
                 call.Send(request);
                 std::optional<std::string> answer = call.Next();
                 if (!answer || !reply.ParseFromString(*answer)) Fail("WebSocket Chat broke off");
                 if (reply.text() != request.text()) Fail("WebSocket Chat answered another text");
               })) {
               }
               call.EndRequests();
               call.ExpectOk();
             } catch (const std::exception& error) {
               Fail(std::string("WebSocket Chat: ") + error.what());
             }
           });
}

void WsStream(int port, const std::string& app_hash, int count, int size) {
  try {
    testorbel::StreamRequest request;
    request.set_count(count);
    request.set_size(size);
    Clock::time_point begin = Clock::now();
    WsCall call(port, "/testorbel.Orbel/Stream", app_hash);
    call.Send(request);
    call.EndRequests();
    uint64_t bytes = 0;
    int messages = 0;
    while (std::optional<std::string> answer = call.Next()) {
      bytes += answer->size() + 5;
      ++messages;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    call.ExpectOk();
    if (messages != count)
      Fail("WebSocket Stream brought " + std::to_string(messages) + " answers");
    PrintStream(bytes, elapsed);
  } catch (const std::exception& error) {
    Fail(std::string("WebSocket Stream: ") + error.what());
  }
}

// The same stream as gRPC-Web over HTTP/1.1 with Beast, so that the two transports are
// measured with one client.
void WebStream(int port, const std::string& app_hash, int count, int size) {
  try {
    testorbel::StreamRequest request;
    request.set_count(count);
    request.set_size(size);
    Clock::time_point begin = Clock::now();
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    socket.set_option(tcp::no_delay(true));
    timeval timeout{kIoTimeoutSeconds, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    http::request<http::string_body> post{http::verb::post, "/testorbel.Orbel/Stream", 11};
    post.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    post.set(http::field::content_type, "application/grpc-web+proto");
    post.set("x-grpc-web", "1");
    post.set("x-orbel-app-hash", app_hash);
    post.set("x-orbel-app-name", "bench");
    post.body() = Prefix(request.ByteSizeLong());
    request.AppendToString(&post.body());
    post.prepare_payload();
    http::write(socket, post);

    beast::flat_buffer buffer;
    buffer.reserve(kReadPieceBytes);  // Beast reads as much as the buffer has room for
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser);
    if (parser.get().result_int() != 200)
      Fail("gRPC-Web Stream answered HTTP " + std::to_string(parser.get().result_int()));
    FrameReader frames;
    std::vector<char> piece(kReadPieceBytes);
    uint64_t bytes = 0;
    int messages = 0;
    std::string trailers;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      beast::error_code ec;
      http::read_some(socket, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) Fail("gRPC-Web Stream: " + ec.message());
      frames.Add(std::string_view(piece.data(), piece.size() - parser.get().body().size));
      while (auto frame = frames.Next()) {
        if (frame->first == 0) {
          bytes += frame->second.size() + 5;
          ++messages;
        } else {
          trailers = frame->second;
        }
      }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    if (trailers.find("grpc-status: 0\r\n") == std::string::npos) {
      Fail("gRPC-Web Stream ended with: " + trailers);
    }
    if (messages != count) Fail("gRPC-Web Stream brought " + std::to_string(messages) + " answers");
    PrintStream(bytes, elapsed);
  } catch (const std::exception& error) {
    Fail(std::string("gRPC-Web Stream: ") + error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto n = [&](size_t i) { return Number(args.at(i).c_str()); };
  std::string mode = args.empty() ? "" : args[0];
  if (mode == "ws-chat" && args.size() == 7) {
    WsChat(n(1), args[2], n(3), n(4), n(5), n(6));
  } else if (mode == "grpc-chat" && args.size() == 6) {
    GrpcChat(n(1), n(2), n(3), n(4), n(5));
  } else if (mode == "ws-stream" && args.size() == 5) {
    WsStream(n(1), args[2], n(3), n(4));
  } else if (mode == "grpc-stream" && args.size() == 4) {
    GrpcStream(n(1), n(2), n(3));
  } else if (mode == "web-stream" && args.size() == 5) {
    WebStream(n(1), args[2], n(3), n(4));
  } else {
    std::fprintf(stderr,
                 "usage: bench_client ws-chat PORT APP_HASH CONNECTIONS SECONDS WARMUP SIZE\n"
                 "       bench_client grpc-chat PORT CONNECTIONS SECONDS WARMUP SIZE\n"
                 "       bench_client ws-stream PORT APP_HASH COUNT SIZE\n"
                 "       bench_client grpc-stream PORT COUNT SIZE\n"
                 "       bench_client web-stream PORT APP_HASH COUNT SIZE\n");
    return 2;
  }
  return 0;
}

// A small orbel for the scale benchmark: one thread, plaintext HTTP/2 on nghttp2, so that a
// thousand of them cost the machine little and what the benchmark measures is the daemon.
// Every call is answered with its own request body (an echo of the gRPC messages as they
// came) and status 0; a call of kExitPath is answered the same way, after which the
// process exits once its connections have written what they owe.
//
// usage: scale_orbel        (serves 127.0.0.1:$QUOR_ORBEL_PORT)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kExitPath[] = "/scale.Orbel/Exit";
constexpr size_t kReadBytes = 16 * 1024;

bool exiting = false;

struct Call {
  std::string path;
  std::string body;
  size_t sent = 0;
};

struct Connection {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Call> calls;
  std::string output;  // taken from the session, not yet written
};

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length,
                 uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  Call& call = connection.calls[id];
  size_t n = std::min(length, call.body.size() - call.sent);
  std::memcpy(buffer, call.body.data() + call.sent, n);
  call.sent += n;
  if (call.sent == call.body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailer[] = {Header("grpc-status", "0")};
    nghttp2_submit_trailer(session, id, trailer, 1);
  }
  return static_cast<ssize_t>(n);
}

void Answer(nghttp2_session* session, int32_t id) {
  nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", "application/grpc")};
  nghttp2_data_provider body{};
  body.read_callback = ReadBody;
  nghttp2_submit_response(session, id, headers, 2, &body);
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
             const uint8_t* value, size_t value_length, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
    static_cast<Connection*>(user)->calls[frame->hd.stream_id].path.assign(
        reinterpret_cast<const char*>(value), value_length);
  }
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
  static_cast<Connection*>(user)->calls[id].body.append(reinterpret_cast<const char*>(data),
                                                        length);
  return 0;
}

int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto& connection = *static_cast<Connection*>(user);
    if (connection.calls[frame->hd.stream_id].path == kExitPath) exiting = true;
    Answer(session, frame->hd.stream_id);
  }
  return 0;
}

int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<Connection*>(user)->calls.erase(id);
  return 0;
}

nghttp2_session_callbacks* Callbacks() {
  static nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* made;
    nghttp2_session_callbacks_new(&made);
    nghttp2_session_callbacks_set_on_header_callback(made, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, OnClose);
    return made;
  }();
  return callbacks;
}

std::unique_ptr<Connection> Accept(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  nghttp2_session_server_new(&connection->session, Callbacks(), connection.get());
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(connection->session, NGHTTP2_FLAG_NONE, settings, 1);
  return connection;
}

// Reads what there is, lets the session answer, writes what it can; false once the
// connection is over.
bool Serve(Connection& connection, bool readable) {
  if (readable) {
    char buffer[kReadBytes];
    for (;;) {
      ssize_t n = read(connection.fd, buffer, sizeof buffer);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      if (nghttp2_session_mem_recv(connection.session, reinterpret_cast<uint8_t*>(buffer),
                                   static_cast<size_t>(n)) < 0) {
        return false;
      }
    }
  }
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(connection.session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    connection.output.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  while (!connection.output.empty()) {
    ssize_t n = write(connection.fd, connection.output.data(), connection.output.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    connection.output.erase(0, static_cast<size_t>(n));
  }
  return !connection.output.empty() || nghttp2_session_want_read(connection.session) ||
         nghttp2_session_want_write(connection.session);
}

}  // namespace

int main() {
  const char* port_text = std::getenv("QUOR_ORBEL_PORT");
  int port = port_text != nullptr ? std::atoi(port_text) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "scale_orbel: QUOR_ORBEL_PORT must name a port\n");
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    std::fprintf(stderr, "scale_orbel: listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }

  std::vector<std::unique_ptr<Connection>> connections;
  for (;;) {
    if (exiting) {
      bool owed = false;
      for (const auto& connection : connections) owed = owed || !connection->output.empty();
      if (!owed) return 0;
    }
    std::vector<pollfd> watched{{listener, POLLIN, 0}};
    for (const auto& connection : connections) {
      short events = POLLIN;
      if (!connection->output.empty()) events |= POLLOUT;
      watched.push_back({connection->fd, events, 0});
    }
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (size_t i = connections.size(); i-- > 0;) {
      short got = watched[i + 1].revents;
      if (got == 0) continue;
      if (!Serve(*connections[i], (got & (POLLIN | POLLHUP | POLLERR)) != 0)) {
        nghttp2_session_del(connections[i]->session);
        close(connections[i]->fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (watched[0].revents & POLLIN) {
      while (std::unique_ptr<Connection> connection = Accept(listener)) {
        Serve(*connection, false);
        connections.push_back(std::move(connection));
      }
    }
  }
}

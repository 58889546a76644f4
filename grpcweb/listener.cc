// The front door's listener: accepts connections (backing off on temporary failures), gives
// each its HttpSession, and runs the I/O threads, one io_context each. A connection's
// executor is its io_context's own: one thread runs each io_context, so a connection needs
// no strand, and the calls and orbel connections of a thread reach each other inline.
// Connections are dealt to the threads in turn, so that all of one connection's work runs
// on one thread: with one io_context shared by every thread, a completion for a connection
// whose thread is busy wakes an idle one, and a call then crosses threads several times
// (measured: three times the context switches per call over one connection).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "grpcweb/http_message.h"
#include "grpcweb/http_session.h"
#include "grpcweb/limits.h"
#include "grpcweb/log_line.h"
#include "grpcweb/server.h"
#include "grpcwire/status.h"

namespace grpcweb {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != asio::error::get_system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

class ServerImpl final : public Server {
 public:
  ServerImpl(grpcwire::CallHandler& handler, ServerOptions options)
      : shared_{handler, std::move(options), {}},
        io_contexts_(ThreadCount(shared_.options.threads)),
        acceptor_(io_contexts_.front().context),
        backoff_timer_(io_contexts_.front().context) {
    // Each io_context makes its epoll, eventfd and timerfd on first use, and throws when
    // descriptors have run out then: made now, while there are plenty.
    for (ThreadContext& thread : io_contexts_) {
      tcp::socket warm_socket(thread.context);
      asio::steady_timer warm_timer(thread.context);
    }
  }

  absl::Status Assign(int listen_fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      int error = errno;
      ::close(listen_fd);
      return absl::InvalidArgumentError(std::string("listening socket: ") + std::strerror(error));
    }
    tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    error_code ec;
    acceptor_.assign(protocol, listen_fd, ec);
    if (ec) {
      ::close(listen_fd);
      return absl::InvalidArgumentError("listening socket: " + ec.message());
    }
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    if (ec) return absl::InvalidArgumentError("listening socket: " + ec.message());
    shared_.local_address = EndpointText(local);
    return absl::OkStatus();
  }

  absl::Status Run() override {
    DoAccept();
    std::vector<std::thread> workers;
    for (size_t i = 1; i < io_contexts_.size(); ++i) {
      workers.emplace_back([this, i] { RunLoop(io_contexts_[i].context); });
    }
    RunLoop(io_contexts_.front().context);
    // Accepting has failed for good: the other threads end too.
    for (size_t i = 1; i < io_contexts_.size(); ++i) io_contexts_[i].context.stop();
    for (std::thread& worker : workers) worker.join();
    return result_;
  }

 private:
  // One thread's io_context, kept running while it has no connection.
  struct ThreadContext {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };

  static size_t ThreadCount(unsigned threads) {
    return threads != 0 ? threads : DefaultThreadCount();
  }

  static void RunLoop(asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& error) {
        // A library throw must not end serving; the connection concerned is dropped.
        LogLine(std::string("grpcweb: unexpected exception: ") + error.what());
      }
    }
  }

  // Accepted on the accepting thread's own context, then handed to the connection's, so
  // that whatever fails in the hand-over fails in OnAccept, which always accepts again.
  void DoAccept() {
    acceptor_.async_accept(beast::bind_front_handler(&ServerImpl::OnAccept, this));
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        result_ = absl::UnavailableError("accept: " + ec.message());
        io_contexts_.front().context.stop();
        return;
      }
      backoff_ = backoff_.count() == 0
                     ? kFirstAcceptBackoff
                     : std::min<std::chrono::milliseconds>(backoff_ * 2, kMaxAcceptBackoff);
      LogLine("grpcweb: accept error: " + ec.message() + "; retrying in " +
              std::to_string(backoff_.count()) + "ms");
      backoff_timer_.expires_after(backoff_);
      backoff_timer_.async_wait([this](error_code) { DoAccept(); });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    try {
      Serve(std::move(socket));
    } catch (const std::exception& error) {
      // The connection concerned is dropped (its socket closes as it goes); accepting goes on.
      LogLine(std::string("grpcweb: unexpected exception: ") + error.what());
    }
    DoAccept();
  }

  void Serve(tcp::socket socket) {
    error_code peer_error;
    tcp::endpoint peer = socket.remote_endpoint(peer_error);
    if (peer_error) return;
    std::string peer_text = EndpointText(peer);
    auto memo = std::make_shared<grpcwire::ConnectionMemo>();
    if (shared_.options.admit) {
      absl::StatusOr<std::shared_ptr<void>> admitted = shared_.options.admit(peer_text, *memo);
      if (!admitted.ok()) return Refuse(socket, admitted.status());
      memo->Keep(*std::move(admitted));
    }
    error_code ignored;
    // Messages are small and each is flushed on its own: don't let Nagle hold them.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::io_context& next = io_contexts_[next_context_].context;
    next_context_ = (next_context_ + 1) % io_contexts_.size();
    const tcp protocol = socket.local_endpoint(ignored).protocol();
    const int fd = socket.release(ignored);
    tcp::socket moved(next);
    if (moved.assign(protocol, fd, ignored); ignored) {
      ::close(fd);
      return;
    }
    auto session = std::make_shared<HttpSession>(std::move(moved), shared_, std::move(peer_text),
                                                 std::move(memo));
    asio::dispatch(session->executor(), [session] { session->Start(); });
  }

  // One answer, as far as the socket takes it at once, and the connection closed: a
  // refused connection gets no more of the daemon's time.
  static void Refuse(tcp::socket& socket, const absl::Status& status) {
    std::string body = std::string(status.message()) + "\n";
    grpcwire::Fields fields = {{"Content-Type", "text/plain; charset=utf-8"}};
    for (auto& field : grpcwire::StatusFields(grpcwire::CallStatus::FromStatus(status))) {
      fields.push_back(std::move(field));
    }
    fields.emplace_back("Content-Length", std::to_string(body.size()));
    fields.emplace_back("Connection", "close");
    std::string answer = ResponseHead(503, fields) + body;
    error_code ignored;
    socket.non_blocking(true, ignored);
    // What the client has sent already is read first: closing on unread bytes resets the
    // connection, and the client may then never see the answer.
    char discard[16 * 1024];
    socket.read_some(asio::buffer(discard), ignored);
    socket.write_some(asio::buffer(answer), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  ServerShared shared_;
  std::vector<ThreadContext> io_contexts_;  // the first one also accepts
  size_t next_context_ = 0;                 // the thread of the next connection
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  absl::Status result_;
};

}  // namespace

unsigned DefaultThreadCount() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

absl::StatusOr<std::unique_ptr<Server>> Server::Create(int listen_fd,
                                                       grpcwire::CallHandler& handler,
                                                       ServerOptions options) {
  auto server = std::make_unique<ServerImpl>(handler, std::move(options));
  if (absl::Status status = server->Assign(listen_fd); !status.ok()) return status;
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace grpcweb

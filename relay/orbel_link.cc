#include "relay/orbel_link.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "absl/strings/str_cat.h"
#include "grpcwire/executor.h"
#include "relay/orbel_address.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Executor = asio::any_io_executor;

// The buffer of one read. It belongs to the thread, not to a connection, so an idle
// connection holds none; and it is made on the thread's first read, so only the I/O
// threads that relay pay for it. (An array declared thread_local would sit in the static
// thread-local storage that every thread of the daemon gets, whatever it does.)
char* ReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kOrbelReadBytes]);
  return buffer.get();
}

// Orbel connections open in the whole daemon. Once the last has closed, nothing has been
// relayed for kIdleConnectionTimeout: the memory that the relay's connections, calls and
// messages used is free then, and the allocator gives it back to the system. It keeps
// free memory while the daemon works (see main.cc), and on its own would keep it for good,
// spread over its arenas: after rounds of load over a thousand orbels and idle, it held
// about 32 MiB free beside 4 MiB in use.
std::atomic<int> open_connections{0};

void ConnectionEnded() {
  if (open_connections.fetch_sub(1) == 1) malloc_trim(0);
}

// The executor of a connection made for a call on `executor`. The connection is shared by
// every call of its io_context. A call whose executor is its io_context's own has that
// io_context run by one thread (the call's state takes its handlers one at a time), so the
// connection runs there as well, with no strand, and what the call and its connection do for
// each other happens in the same turn. A call on a strand may share a thread pool, so its
// connection gets a strand of its own on the io_context underneath.
Executor ConnectionExecutor(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return asio::any_io_executor(*io);
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(asio::any_io_executor(strand->get_inner_executor()));
  }
  return asio::make_strand(executor);
}

}  // namespace

// One HTTP/2 connection to the orbel, on one executor (see ConnectionExecutor); everything
// below runs there.
class OrbelLink::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::execution_context* context, Executor executor, const std::string& address,
             std::chrono::milliseconds idle_timeout)
      : context_(context),
        executor_(std::move(executor)),
        socket_(executor_),
        address_(address),
        codec_(std::make_unique<H2Client>(address)),
        idle_timeout_(idle_timeout),
        idle_timer_(executor_) {
    open_connections.fetch_add(1);
  }
  ~Connection() {
    if (state_ != State::kClosed) ConnectionEnded();
  }

  asio::execution_context* context() const { return context_; }
  const Executor& executor() const { return executor_; }
  // Read from any thread: false once the connection can take no new call.
  bool usable() const { return usable_.load(); }
  // The HTTP/2 state; none once the connection has ended, so that an ended connection
  // kept by its link holds no more than its shell.
  H2Client* codec() { return codec_.get(); }
  // Why the connection ended (on its executor, once it has).
  const absl::Status& failure() const { return failure_; }
  // Read from any thread: the connection has ended and carries nothing.
  bool ended() const { return ended_.load(); }
  // A call is on its way to this connection, from any thread: false when the connection
  // can take none. Each reservation ends with CallOver, on the executor, once the call that
  // took it is over (refused, closed or cancelled).
  bool Reserve() {
    calls_.fetch_add(1);
    if (usable_.load()) return true;
    calls_.fetch_sub(1);
    return false;
  }
  void CallOver() {
    calls_.fetch_sub(1);
    last_used_ = std::chrono::steady_clock::now();
  }
  // Calls reserved or open, from any thread.
  int calls() const { return calls_.load(); }

  void Start() {
    absl::StatusOr<tcp::endpoint> peer = ParseOrbelAddress(address_);
    if (!peer.ok()) {
      return Fail(absl::UnavailableError(absl::StrCat("bad orbel address ", address_)));
    }
    socket_.async_connect(*peer,
                          [self = shared_from_this()](error_code ec) { self->OnConnected(ec); });
  }

  // Starts on the connection that the readiness wait left ready (see OrbelLink::Adopt), or,
  // when the orbel has left it meanwhile, as a new one. What the orbel has sent since the
  // wait (its acknowledgement of the SETTINGS, a GOAWAY, the end) is read first.
  void StartAdopted(ReadyConnection::Parts parts) {
    if (state_ == State::kClosed) return;
    error_code ec;
    socket_.assign(tcp::v4(), parts.socket.get(), ec);
    if (!ec) parts.socket.release();  // the socket's now
    // Told, so that a read finds the socket empty rather than waits for it.
    if (!ec) socket_.non_blocking(true, ec);
    bool left = static_cast<bool>(ec);
    char* const buffer = ReadBuffer();
    for (size_t taken = 0; !left && taken < kMostOrbelReadBytesPerTurn;) {
      size_t n = socket_.read_some(asio::buffer(buffer, kOrbelReadBytes), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      left = ec || !parts.codec->Receive(std::string_view(buffer, n)).ok();
      taken += n;
    }
    if (left || !parts.codec->usable()) {
      socket_.close(ec);
      return Start();
    }
    codec_ = std::move(parts.codec);
    pending_ = std::move(parts.output);
    OnConnected(error_code());
  }

  // On the executor, outside the codec's callbacks: what the codec has goes out now, or, while
  // a write is on its way, once it is done, with whatever has joined it by then.
  void FlushNow() { Flush(); }

  void ScheduleFlush() {
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      self->flush_scheduled_ = false;
      self->Flush();
    });
  }

  // True while the connection can carry a call's bytes at once.
  bool open() const { return state_ == State::kOpen; }
  // True while BeginInline runs: what its calls' observers would hear waits for a later turn.
  bool beginning_inline() const { return defer_failures_; }

  // Runs `begin` (a call's start, inline in its caller's turn) with any failure it meets
  // told to the calls only in a later turn: the caller may still be storing the stream.
  template <typename Begin>
  void BeginInline(Begin&& begin) {
    defer_failures_ = true;
    begin();
    defer_failures_ = false;
  }

  // Ends the connection: every call on it closes with `status`.
  void Fail(const absl::Status& status) {
    if (state_ == State::kClosed) return;
    if (defer_failures_) {
      asio::post(executor_, [self = shared_from_this(), status] { self->Fail(status); });
      return;
    }
    state_ = State::kClosed;
    usable_.store(false);
    failure_ = status;
    codec_->Fail(status);
    codec_.reset();
    pending_ = std::string();
    // Before the socket closes, so that whoever sees the close finds the memory given back.
    ConnectionEnded();
    error_code ignored;
    socket_.close(ignored);
    idle_timer_.cancel();
    ended_.store(true);
  }

 private:
  enum class State { kConnecting, kOpen, kClosed };

  void OnConnected(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      return Fail(absl::UnavailableError(
          absl::StrCat("cannot reach the orbel at ", address_, ": ", ec.message())));
    }
    state_ = State::kOpen;
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    Flush();
    WaitReadable();
    WatchIdle(idle_timeout_);
  }

  // One timer per connection, not one per call: it looks now and then whether the
  // connection has been idle long enough to close.
  void WatchIdle(std::chrono::steady_clock::duration wait) {
    idle_timer_.expires_after(wait);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->state_ == State::kClosed) return;
      auto idle = std::chrono::steady_clock::now() - self->last_used_;
      if (self->calls_.load() > 0 || idle < self->idle_timeout_) {
        return self->WatchIdle(self->calls_.load() > 0 ? self->idle_timeout_
                                                       : self->idle_timeout_ - idle);
      }
      // Out of use first, then a last look for a call on its way here (see Reserve).
      self->usable_.store(false);
      if (self->calls_.load() > 0) {
        self->usable_.store(self->codec_->usable());
        return self->WatchIdle(self->idle_timeout_);
      }
      self->Fail(absl::UnavailableError("the connection to the orbel was idle"));
    });
  }

  void WaitReadable() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec)
      return Fail(absl::UnavailableError("the connection to the orbel broke: " + ec.message()));
    char* const buffer = ReadBuffer();
    for (size_t taken = 0;;) {
      size_t n = socket_.read_some(asio::buffer(buffer, kOrbelReadBytes), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) {
        return Fail(absl::UnavailableError("the orbel closed its connection"));
      }
      if (ec) {
        return Fail(absl::UnavailableError("the connection to the orbel broke: " + ec.message()));
      }
      // A failed codec has told its calls why; the connection keeps the same reason.
      if (absl::Status received = codec_->Receive(std::string_view(buffer, n)); !received.ok()) {
        return Fail(received);
      }
      if (state_ == State::kClosed) return;
      if (n < kOrbelReadBytes) break;  // drained: the next read would wait
      taken += n;
      if (taken >= kMostOrbelReadBytesPerTurn) break;  // the rest waits for the next turn
    }
    Flush();
    if (state_ != State::kClosed) WaitReadable();
  }

  void Flush() {
    while (state_ == State::kOpen) {
      if (absl::Status taken = codec_->TakeOutput(pending_); !taken.ok()) return Fail(taken);
      if (!codec_->usable()) usable_.store(false);
      if (writing_ || pending_.empty()) {
        // An orbel going away closes the connection once its last call is over.
        if (!writing_ && !codec_->usable() && codec_->open_calls() == 0) {
          Fail(absl::UnavailableError("the orbel closed its connection"));
        }
        return;
      }
      // The socket is non-blocking: what the kernel takes goes now, in this turn, and only
      // the rest waits for the socket to be writable.
      error_code ec;
      size_t written = socket_.write_some(asio::buffer(pending_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        written = 0;
      } else if (ec) {
        return Fail(absl::UnavailableError("the connection to the orbel broke: " + ec.message()));
      }
      if (written == pending_.size()) {
        pending_.clear();
        continue;  // anything the codec has made meanwhile
      }
      writing_ = true;
      std::swap(pending_, in_flight_);
      pending_.clear();
      asio::async_write(
          socket_, asio::buffer(in_flight_) + written,
          [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
      return;
    }
  }

  void OnWritten(error_code ec) {
    writing_ = false;
    in_flight_.clear();
    if (state_ == State::kClosed) {
      in_flight_.shrink_to_fit();
      return;
    }
    if (ec)
      return Fail(absl::UnavailableError("the connection to the orbel broke: " + ec.message()));
    Flush();
  }

  asio::execution_context* const context_;
  const Executor executor_;
  tcp::socket socket_;
  const std::string address_;
  std::unique_ptr<H2Client> codec_;
  const std::chrono::milliseconds idle_timeout_;
  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
  State state_ = State::kConnecting;
  std::atomic<bool> usable_{true};
  std::atomic<int> calls_{0};  // calls reserved and not yet over
  std::atomic<bool> ended_{false};
  absl::Status failure_;
  bool flush_scheduled_ = false;
  bool defer_failures_ = false;  // see BeginInline
  bool writing_ = false;
  std::string pending_;    // taken from the codec, not yet being written
  std::string in_flight_;  // being written
};

// A call on one connection. The connection's codec knows it by id and tells it what the
// orbel sends; it passes that on to the relay's observer.
class OrbelLink::Stream : public OrbelStream,
                          public H2CallObserver,
                          public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Connection> connection, std::shared_ptr<H2CallObserver> observer)
      : connection_(std::move(connection)), observer_(std::move(observer)) {}

  // On the connection's executor; `in_caller` when run inline in Open's caller's turn (see
  // Open), where the observer may not be told anything yet.
  void Begin(OrbelCallRequest& request, bool in_caller = false) {
    H2CallRequest call{request.path, {}, request.timeout};
    call.metadata.reserve(request.metadata.size());
    for (const auto& [name, value] : request.metadata) call.metadata.emplace_back(name, value);
    H2Client* codec = connection_->codec();
    // An ended connection says why it ended.
    absl::StatusOr<int32_t> id =
        codec != nullptr ? codec->Open(call, this) : connection_->failure();
    if (!id.ok()) {
      state_ = State::kOver;
      connection_->CallOver();
      deferred_.clear();
      std::shared_ptr<H2CallObserver> observer = std::move(observer_);
      if (in_caller) {
        asio::post(connection_->executor(), [observer, status = id.status()] {
          observer->OnClose(grpcwire::CallStatus::FromStatus(status));
        });
        return;
      }
      observer->OnClose(grpcwire::CallStatus::FromStatus(id.status()));
      return;
    }
    id_ = *id;
    state_ = State::kOpen;
    whole_request_ = request.half_closed;
    self_ = shared_from_this();  // the codec's reference, until the call closes
    for (size_t i = 0; i < request.messages.size(); ++i) {
      bool last = request.half_closed && i + 1 == request.messages.size();
      codec->Send(id_, std::move(request.messages[i]), last);
    }
    if (request.half_closed && request.messages.empty()) codec->CloseSend(id_);
    // Steps asked for on the executor itself before the call began, in their order.
    for (auto& step : std::exchange(deferred_, {})) {
      if (state_ == State::kOpen) step(*this);
    }
    // Begin runs in the turn that starts the call or on its own (posted), so the call's
    // first bytes need not wait for another turn of the event loop; calls begun while they
    // are being written join the next write. A call that joins others on the connection
    // waits for the end of the turn instead, so that every call begun in it goes out in one
    // write.
    if (in_caller && connection_->calls() > 1) {
      connection_->ScheduleFlush();
    } else {
      connection_->FlushNow();
    }
  }

  void Send(std::string message, bool last) override {
    OnExecutor([message = std::move(message), last](Stream& self) mutable {
      self.connection_->codec()->Send(self.id_, std::move(message), last);
    });
  }
  void CloseSend() override {
    OnExecutor([](Stream& self) { self.connection_->codec()->CloseSend(self.id_); });
  }
  void Cancel() override {
    OnExecutor([](Stream& self) {
      self.connection_->codec()->Cancel(self.id_);
      self.state_ = State::kOver;
      self.connection_->CallOver();
      self.observer_.reset();
      self.self_.reset();
    });
  }
  void Pause() override {
    OnExecutor([](Stream& self) { self.connection_->codec()->Pause(self.id_); }, false);
  }
  void Resume() override {
    OnExecutor([](Stream& self) { self.connection_->codec()->Resume(self.id_); });
  }

  // H2CallObserver, on the connection's executor.
  void OnHeaders(grpcwire::Metadata headers) override {
    if (observer_) observer_->OnHeaders(std::move(headers));
  }
  void OnMessage(std::string message) override {
    if (observer_) observer_->OnMessage(std::move(message));
  }
  void OnRequestSent() override {
    if (connection_->beginning_inline()) {
      // Told in a later turn (see Open), unless the whole request came with the call's
      // start: there is nothing more the observer could send, and nothing to wait for.
      if (!whole_request_) {
        asio::post(connection_->executor(), [self = shared_from_this()] { self->OnRequestSent(); });
      }
      return;
    }
    if (observer_) observer_->OnRequestSent();
  }
  void OnClose(grpcwire::CallStatus status) override {
    if (connection_->beginning_inline()) {
      asio::post(connection_->executor(), [self = shared_from_this(), status]() mutable {
        self->OnClose(std::move(status));
      });
      return;
    }
    if (state_ == State::kOpen) connection_->CallOver();
    state_ = State::kOver;
    std::shared_ptr<Stream> keep = std::move(self_);
    if (std::shared_ptr<H2CallObserver> observer = std::move(observer_)) {
      observer->OnClose(std::move(status));
    }
  }

 private:
  // kWaiting until Begin has run on the executor, kOver after the close or Cancel.
  enum class State { kWaiting, kOpen, kOver };
  using Step = std::function<void(Stream&)>;

  // Runs `step` on the connection's executor while the call is open there, then sends what
  // it queued. A step asked for there before Begin has run (Begin is posted) waits for it.
  void OnExecutor(Step step, bool flush = true) {
    asio::dispatch(connection_->executor(),
                   [self = shared_from_this(), step = std::move(step), flush]() mutable {
                     if (self->state_ == State::kWaiting) {
                       self->deferred_.push_back(std::move(step));
                       return;
                     }
                     if (self->state_ == State::kOver) return;
                     step(*self);
                     if (flush) self->connection_->ScheduleFlush();
                   });
  }

  const std::shared_ptr<Connection> connection_;
  std::shared_ptr<H2CallObserver> observer_;  // until OnClose or Cancel
  State state_ = State::kWaiting;
  std::vector<Step> deferred_;
  int32_t id_ = -1;
  bool whole_request_ = false;  // the request was half-closed with the call's start
  std::shared_ptr<Stream> self_;
};

OrbelLink::OrbelLink(std::string address, std::chrono::milliseconds idle_timeout)
    : address_(std::move(address)), idle_timeout_(idle_timeout) {}

OrbelLink::~OrbelLink() {
  for (std::shared_ptr<Connection>& connection : connections_) {
    asio::post(connection->executor(), [connection] {
      connection->Fail(absl::UnavailableError("the orbel's instance has ended"));
    });
  }
}

std::shared_ptr<OrbelLink::Connection> OrbelLink::ConnectionFor(
    const asio::any_io_executor& executor) {
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  std::lock_guard lock(mu_);
  // The orbel serves calls spread over connections at a fraction of the cost of calls
  // multiplexed on one, so a busy thread gets up to kMaxConnectionsPerThread of them.
  Connection* least_busy = nullptr;
  size_t mine = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = **it;
    if (connection.ended()) {
      it = connections_.erase(it);
      continue;
    }
    // One the orbel is leaving stays here until its last call is over, so that the link's
    // end can still end it.
    if (connection.usable() && connection.context() == context) {
      if (connection.calls() < kCallsPerConnection && connection.Reserve()) return *it;
      ++mine;
      if (least_busy == nullptr || connection.calls() < least_busy->calls()) {
        least_busy = &connection;
      }
    }
    ++it;
  }
  if (mine >= kMaxConnectionsPerThread && least_busy->Reserve()) {
    return least_busy->shared_from_this();
  }
  auto connection =
      std::make_shared<Connection>(context, ConnectionExecutor(executor), address_, idle_timeout_);
  connection->Reserve();
  connections_.push_back(connection);
  std::optional<ReadyConnection> ready = std::exchange(spare_, std::nullopt);
  if (ready && std::chrono::steady_clock::now() - spare_since_ < idle_timeout_) {
    // Shared, for the executor's sake: a handler it keeps may be copied.
    auto parts = std::make_shared<ReadyConnection::Parts>(std::move(*ready).Release());
    asio::dispatch(connection->executor(),
                   [connection, parts] { connection->StartAdopted(std::move(*parts)); });
  } else {
    asio::dispatch(connection->executor(), [connection] { connection->Start(); });
  }
  return connection;
}

void OrbelLink::Adopt(ReadyConnection connection) {
  std::lock_guard lock(mu_);
  spare_.emplace(std::move(connection));
  spare_since_ = std::chrono::steady_clock::now();
}

std::shared_ptr<OrbelStream> OrbelLink::Open(const asio::any_io_executor& executor,
                                             OrbelCallRequest request,
                                             std::shared_ptr<H2CallObserver> observer) {
  std::shared_ptr<Connection> connection = ConnectionFor(executor);
  auto stream = std::make_shared<Stream>(connection, std::move(observer));
  // On the connection's own thread with the connection open, the call's bytes go out in
  // this turn, before whatever else the turn does; the observer hears nothing before a later
  // turn (the caller may still be storing the stream). Otherwise posted.
  if (grpcwire::RunningInThisThread(connection->executor()) && connection->open() &&
      connection->usable()) {
    connection->BeginInline([&] { stream->Begin(request, /*in_caller=*/true); });
    return stream;
  }
  asio::post(connection->executor(),
             [stream, request = std::move(request)]() mutable { stream->Begin(request); });
  return stream;
}

}  // namespace relay

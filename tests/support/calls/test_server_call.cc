#include "tests/support/calls/test_server_call.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <thread>

#include "grpcwire/orbel_keys.h"
#include "gtest/gtest.h"

namespace orbel_test {
namespace {

// One thread runs every test call's callbacks, as one I/O thread runs a connection's. It
// starts with the first use and is stopped and joined when the tests are over (see
// SharedIoThread), before the program's exit.
struct SharedIo {
  boost::asio::io_context context{1};
  std::mutex mu;
  std::thread thread;    // guarded by mu
  bool stopped = false;  // guarded by mu: the tests are over, nothing runs here any more
};

// Never destroyed: what the tests left queued on it would otherwise be destroyed during the
// exit, and reach what the exit destroys.
SharedIo& Shared() {
  static SharedIo* const shared = new SharedIo;
  return *shared;
}

boost::asio::io_context& SharedContext() {
  SharedIo& shared = Shared();
  std::lock_guard lock(shared.mu);
  if (!shared.thread.joinable() && !shared.stopped) {
    shared.thread = std::thread([&shared] {
      auto work = boost::asio::make_work_guard(shared.context);
      shared.context.run();
    });
  }
  return shared.context;
}

// The exit destroys Boost.Asio's record of the threads that run a loop (a pthread key where
// the compiler's __thread keyword is not used, as on arm64): a loop still running then
// dereferences the null it finds there when an event of its sockets completes no operation.
// So the shared thread ends with the tests.
class SharedIoThread : public ::testing::Environment {
 public:
  void SetUp() override {
    SharedIo& shared = Shared();
    std::lock_guard lock(shared.mu);
    shared.stopped = false;    // a repetition of the tests
    shared.context.restart();  // no thread runs it
  }

  void TearDown() override {
    SharedIo& shared = Shared();
    std::thread thread;
    {
      // Not held while joining: a handler may still ask for the context.
      std::lock_guard lock(shared.mu);
      shared.stopped = true;
      thread = std::move(shared.thread);
    }
    shared.context.stop();
    if (thread.joinable()) thread.join();
  }
};

// Registered before main, so set up before the first test; the test program owns it.
[[maybe_unused]] ::testing::Environment* const shared_io_thread =
    ::testing::AddGlobalTestEnvironment(new SharedIoThread);

}  // namespace

void Post(std::function<void()> task) { boost::asio::post(SharedContext(), std::move(task)); }

boost::asio::any_io_executor TestServerCall::executor() const {
  return SharedContext().get_executor();
}

TestServerCall::TestServerCall(std::string method, grpcwire::Metadata metadata,
                               std::string local_address)
    : method_(std::move(method)),
      metadata_(std::move(metadata)),
      local_address_(std::move(local_address)) {
  auto it = metadata_.find(grpcwire::kRemoteAddrKey);
  if (it != metadata_.end()) peer_ = it->second;
}

void TestServerCall::DeliverReadLocked() {
  if (!pending_read_ || inbound_.empty()) return;
  ReadResult result = std::move(inbound_.front());
  inbound_.pop_front();
  Post([done = std::move(pending_read_), result = std::move(result)]() mutable {
    done(std::move(result));
  });
  pending_read_ = nullptr;
}

void TestServerCall::Send(std::string message) {
  std::lock_guard lock(mu_);
  inbound_.emplace_back(std::optional<std::string>(std::move(message)));
  DeliverReadLocked();
}

void TestServerCall::CloseSend() {
  std::lock_guard lock(mu_);
  inbound_.emplace_back(std::optional<std::string>());
  send_closed_ = true;
  DeliverReadLocked();
}

void TestServerCall::FailNextRead(absl::Status status) {
  std::lock_guard lock(mu_);
  inbound_.emplace_back(std::move(status));
  DeliverReadLocked();
}

void TestServerCall::Cancel() {
  std::function<void()> on_cancel;
  {
    std::lock_guard lock(mu_);
    if (cancelled_ || status_) return;
    cancelled_ = true;
    on_cancel = std::move(on_cancel_);
    inbound_.emplace_back(absl::CancelledError("context canceled"));
    DeliverReadLocked();
  }
  if (on_cancel) Post(std::move(on_cancel));
}

void TestServerCall::PauseWrites(bool paused) {
  std::vector<std::function<void()>> resumed;
  {
    std::lock_guard lock(mu_);
    writes_paused_ = paused;
    if (!paused) resumed.swap(paused_writes_);
  }
  for (auto& write : resumed) Post(std::move(write));
}

std::optional<std::string> TestServerCall::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [this] { return !outbound_.empty(); })) {
    return std::nullopt;
  }
  std::string message = std::move(outbound_.front());
  outbound_.pop_front();
  return message;
}

std::optional<grpcwire::CallStatus> TestServerCall::WaitFinished(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  return status_;
}

std::optional<grpcwire::Metadata> TestServerCall::headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

int TestServerCall::max_outstanding_writes() const {
  std::lock_guard lock(mu_);
  return max_outstanding_writes_;
}

int TestServerCall::finish_count() const {
  std::lock_guard lock(mu_);
  return finish_count_;
}

void TestServerCall::Read(ReadDone done) {
  std::lock_guard lock(mu_);
  if (pending_read_) std::abort();  // two reads outstanding
  pending_read_ = std::move(done);
  DeliverReadLocked();
}

void TestServerCall::SendHeaders(grpcwire::Metadata headers) {
  std::lock_guard lock(mu_);
  if (!headers_ && !status_) headers_ = std::move(headers);
  changed_.notify_all();
}

void TestServerCall::Write(std::string message, WriteDone done) {
  std::lock_guard lock(mu_);
  ++outstanding_writes_;
  max_outstanding_writes_ = std::max(max_outstanding_writes_, outstanding_writes_);
  bool ok = !cancelled_ && !status_;
  if (ok) outbound_.push_back(std::move(message));
  changed_.notify_all();
  auto complete = [this, done = std::move(done), ok] {
    {
      std::lock_guard lock(mu_);
      --outstanding_writes_;
    }
    done(ok);
  };
  if (writes_paused_) {
    paused_writes_.push_back(std::move(complete));
  } else {
    Post(std::move(complete));
  }
}

void TestServerCall::Finish(grpcwire::CallStatus status) {
  ReadDone unanswered;
  std::lock_guard lock(mu_);
  ++finish_count_;
  if (!status_) status_ = std::move(status);
  on_cancel_ = nullptr;
  // A finished call's read is never answered; it is let go, as a real call lets go of it
  // when its connection does, so that the handler it holds can end.
  unanswered = std::move(pending_read_);
  pending_read_ = nullptr;
  changed_.notify_all();
}

void TestServerCall::OnCancel(std::function<void()> on_cancel) {
  std::lock_guard lock(mu_);
  if (cancelled_) {
    Post(std::move(on_cancel));
    return;
  }
  on_cancel_ = std::move(on_cancel);
}

bool TestServerCall::request_complete() const {
  std::lock_guard lock(mu_);
  return send_closed_;
}

std::vector<std::string> TestServerCall::TakeRequest() {
  std::lock_guard lock(mu_);
  std::vector<std::string> messages;
  while (!inbound_.empty() && inbound_.front().ok() && inbound_.front()->has_value()) {
    messages.push_back(std::move(**inbound_.front()));
    inbound_.pop_front();
  }
  return messages;
}

bool TestServerCall::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

}  // namespace orbel_test

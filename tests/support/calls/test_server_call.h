// A ServerCall that a test drives directly, as the front door would: the test is its caller,
// whatever handler it is given (the relay, the daemon's forwarding) its server side.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcwire/call.h"

namespace orbel_test {

// A ServerCall whose caller is the test: it queues request messages and reads what the
// handler sent back. Callbacks run on one shared executor thread, never inline.
class TestServerCall : public grpcwire::ServerCall {
 public:
  TestServerCall(std::string method, grpcwire::Metadata metadata, std::string local_address);

  // Caller side.
  void Send(std::string message);
  void CloseSend();
  void FailNextRead(absl::Status status);
  void Cancel();
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // While paused, writes are not completed (a page that stops reading).
  void PauseWrites(bool paused);
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout);
  std::optional<grpcwire::CallStatus> WaitFinished(std::chrono::milliseconds timeout);
  std::optional<grpcwire::Metadata> headers() const;
  int max_outstanding_writes() const;
  int finish_count() const;

  // grpcwire::ServerCall
  const std::string& method() const override { return method_; }
  const grpcwire::Metadata& metadata() const override { return metadata_; }
  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    return deadline_;
  }
  const std::string& peer() const override { return peer_; }
  const std::string& local_address() const override { return local_address_; }
  grpcwire::ConnectionMemo& connection_memo() override { return memo_; }
  // The shared executor thread's.
  boost::asio::any_io_executor executor() const override;
  void Read(ReadDone done) override;
  // Once CloseSend has queued the end.
  bool request_complete() const override;
  // The messages queued before the end.
  std::vector<std::string> TakeRequest() override;
  void SendHeaders(grpcwire::Metadata headers) override;
  void Write(std::string message, WriteDone done) override;
  void Finish(grpcwire::CallStatus status) override;
  void OnCancel(std::function<void()> on_cancel) override;
  bool cancelled() const override;

 private:
  using ReadResult = absl::StatusOr<std::optional<std::string>>;
  void DeliverReadLocked();

  const std::string method_;
  const grpcwire::Metadata metadata_;
  const std::string local_address_;
  std::string peer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  grpcwire::ConnectionMemo memo_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ReadResult> inbound_;
  ReadDone pending_read_;
  bool send_closed_ = false;
  std::deque<std::string> outbound_;
  std::optional<grpcwire::Metadata> headers_;
  std::optional<grpcwire::CallStatus> status_;
  int finish_count_ = 0;
  std::vector<std::function<void()>> paused_writes_;
  bool writes_paused_ = false;
  int outstanding_writes_ = 0;
  int max_outstanding_writes_ = 0;
  bool cancelled_ = false;
  std::function<void()> on_cancel_;
};

// Runs `task` on the shared executor thread.
void Post(std::function<void()> task);

}  // namespace orbel_test

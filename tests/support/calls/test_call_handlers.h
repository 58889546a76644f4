// Call handlers behind the front door in its tests, routed by method path under
// "/test.Echo/":
//   Echo      writes back each request message, then succeeds;
//   Bidi      like Echo, then streams "after-end-1" and "after-end-2" once the request
//             stream has ended, and succeeds with trailer metadata;
//   Sizes     answers with the sizes of all request messages, comma-separated;
//   Metadata  answers with the call's metadata, one "name: value" line per entry;
//   Fail      a status only: FAILED_PRECONDITION "it failed", trailer x-why;
//   FailAfterMessage  one message, then NOT_FOUND "gone after one", trailer x-why;
//   Headers   explicit response headers (x-header), one message "one", trailer metadata
//             that repeats x-header and adds x-trailer;
//   Stream    x-count messages "message-N" padded to x-size bytes, x-gap-ms apart;
//   TwoThreads  writes "from-another-thread" from a thread of its own, then succeeds;
//   Silent    never answers;
//   Slow      answers only when a test calls ReleaseSlow.
//   Depth     a status only, as Fail; notes how deep in its thread's stack it ran
//             (StackSpread).
// Events are recorded under the request's x-test-id: "started", "cancelled",
// "request-ended", "read-failed" and "read failed: <message>", "write-failed";
// "complete-when-handled" and (Echo, Bidi) "complete-at-end" when the call's
// request_complete() was true at those moments.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "grpcwire/call.h"

namespace orbel_test {

// Named events that handlers signal and tests await, keyed by a call's x-test-id.
class Events {
 public:
  void Signal(const std::string& id, const std::string& event);
  bool Wait(const std::string& id, const std::string& event,
            std::chrono::milliseconds wait = std::chrono::seconds(20));
  bool Happened(const std::string& id, const std::string& event);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::set<std::string>> events_;
};

class TestCallHandlers final : public grpcwire::CallHandler {
 public:
  TestCallHandlers();
  ~TestCallHandlers() override;

  void Handle(std::shared_ptr<grpcwire::ServerCall> call) override;

  Events& events() { return events_; }
  int calls() const { return calls_.load(); }
  // Answers the slow call with this id: one message "late", then success.
  bool ReleaseSlow(const std::string& id);
  // How far apart in their threads' stacks the Depth calls with this id ran, in bytes.
  size_t StackSpread(const std::string& id);

 private:
  void Echo(std::shared_ptr<grpcwire::ServerCall> call, std::string id, bool bidi);
  void Sizes(std::shared_ptr<grpcwire::ServerCall> call, std::string id, std::string sizes);
  void Stream(std::shared_ptr<grpcwire::ServerCall> call, int remaining,
              std::chrono::milliseconds gap, int index);

  Events events_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<grpcwire::ServerCall>> slow_calls_;
  std::map<std::string, std::pair<uintptr_t, uintptr_t>> stack_range_;  // lowest, highest
  // Timers of the streaming handler run here, off the front door's threads.
  boost::asio::io_context timers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread timer_thread_;
};

}  // namespace orbel_test

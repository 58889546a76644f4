// Call handlers behind the front door in the WebSocket transport's tests, routed by method
// path under "/test.Echo/": Bidi (echoes each request message, then streams two more after
// the request stream ends), Metadata (answers with the call's metadata), Fail (a status
// only), Silent (never answers), Stream (x-count messages, x-gap-ms apart) and Headers
// (explicit response headers, one message, trailer metadata), FailAfterMessage (one message,
// then NOT_FOUND with trailer metadata). Stream pads its messages to x-size bytes and
// records "write-failed" when a write finds the client gone. Every call's cancellation is
// recorded under its x-test-id.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "grpcweb/call.h"

namespace wstest {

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

class TestCallHandlers final : public grpcweb::CallHandler {
 public:
  TestCallHandlers();
  ~TestCallHandlers() override;

  void Handle(std::shared_ptr<grpcweb::ServerCall> call) override;

  Events& events() { return events_; }
  int calls() const { return calls_.load(); }

 private:
  void Bidi(std::shared_ptr<grpcweb::ServerCall> call, std::string id);
  void Stream(std::shared_ptr<grpcweb::ServerCall> call, int remaining,
              std::chrono::milliseconds gap, int index);

  Events events_;
  std::atomic<int> calls_{0};
  // Timers of the streaming handler run here, off the front door's threads.
  boost::asio::io_context timers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread timer_thread_;
};

}  // namespace wstest

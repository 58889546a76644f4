// Call handlers for the front door's tests, one per behaviour a test needs, routed by
// method path: echo, metadata report, message sizes, explicit headers, a status-only
// failure, a silent call, and a slow call that a test releases by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "grpcweb/call.h"

namespace grpcweb::testing {

// Named events that handlers signal and tests await, keyed by the request's x-test-id.
class Events {
 public:
  void Signal(const std::string& id, const std::string& event) {
    std::lock_guard lock(mu_);
    events_[id].insert(event);
    cv_.notify_all();
  }
  bool Wait(const std::string& id, const std::string& event,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_[id].contains(event); });
  }
  bool Happened(const std::string& id, const std::string& event) {
    std::lock_guard lock(mu_);
    return events_[id].contains(event);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::set<std::string>> events_;
};

class TestHandler : public CallHandler {
 public:
  void Handle(std::shared_ptr<ServerCall> call) override;

  Events& events() { return events_; }
  // Answers the slow call with this id: one message "late", then success.
  bool ReleaseSlow(const std::string& id);

 private:
  void Echo(std::shared_ptr<ServerCall> call);
  void Sizes(std::shared_ptr<ServerCall> call, std::string sizes);

  Events events_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServerCall>> slow_calls_;
};

}  // namespace grpcweb::testing

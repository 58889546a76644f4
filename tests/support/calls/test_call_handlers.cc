#include "tests/support/calls/test_call_handlers.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <string_view>
#include <thread>
#include <vector>

namespace orbel_test {
namespace {

using grpcwire::CallStatus;
using grpcwire::Metadata;
using grpcwire::ServerCall;

std::string First(const grpcwire::Metadata& metadata, const std::string& name) {
  auto it = metadata.find(name);
  return it == metadata.end() ? std::string() : it->second;
}

int Number(const grpcwire::Metadata& metadata, const std::string& name, int otherwise) {
  std::string text = First(metadata, name);
  if (text.empty()) return otherwise;
  return std::stoi(text);
}

grpcwire::CallStatus Ok(grpcwire::Metadata trailers = {}) {
  return grpcwire::CallStatus{absl::StatusCode::kOk, {}, {}, std::move(trailers)};
}

// Writes `messages` one after another, then finishes with `status`.
void WriteAll(std::shared_ptr<grpcwire::ServerCall> call, std::vector<std::string> messages,
              size_t next, grpcwire::CallStatus status) {
  if (next == messages.size()) return call->Finish(std::move(status));
  std::string message = messages[next];
  call->Write(std::move(message), [call, messages = std::move(messages), next,
                                   status = std::move(status)](bool ok) mutable {
    if (ok) WriteAll(call, std::move(messages), next + 1, std::move(status));
  });
}

}  // namespace

void Events::Signal(const std::string& id, const std::string& event) {
  std::lock_guard lock(mu_);
  // Events are kept and never cleared, so a Wait that begins after the event returns at once, and
  // repeats add nothing.
  events_[id].insert(event);
  changed_.notify_all();
}

bool Events::Wait(const std::string& id, const std::string& event, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, wait, [&] { return events_[id].contains(event); });
}

bool Events::Happened(const std::string& id, const std::string& event) {
  std::lock_guard lock(mu_);
  return events_[id].contains(event);
}

// The work guard keeps run() from returning while no timer is pending. The thread is the last
// member declared, so the context and the guard exist before it starts.
TestCallHandlers::TestCallHandlers()
    : work_(boost::asio::make_work_guard(timers_)), timer_thread_([this] { timers_.run(); }) {}

TestCallHandlers::~TestCallHandlers() {
  work_.reset();
  // Makes run() return even with timers pending, so the join does not wait out a long gap.
  timers_.stop();
  timer_thread_.join();
}

void TestCallHandlers::Handle(std::shared_ptr<grpcwire::ServerCall> call) {
  ++calls_;
  std::string id = First(call->metadata(), "x-test-id");
  call->OnCancel([this, id] { events_.Signal(id, "cancelled"); });
  events_.Signal(id, "started");
  if (call->request_complete()) events_.Signal(id, "complete-when-handled");
  const std::string& method = call->method();
  if (method == "/test.Echo/Echo") return Echo(call, id, /*bidi=*/false);
  if (method == "/test.Echo/Bidi") return Echo(call, id, /*bidi=*/true);
  if (method == "/test.Echo/Sizes") return Sizes(call, id, "");
  if (method == "/test.Echo/Metadata") {
    std::string report;
    for (const auto& [name, value] : call->metadata()) report += name + ": " + value + "\n";
    return WriteAll(call, {report}, 0, Ok());
  }
  if (method == "/test.Echo/Fail") {
    return call->Finish(grpcwire::CallStatus{
        absl::StatusCode::kFailedPrecondition, "it failed", {}, {{"x-why", "because"}}});
  }
  if (method == "/test.Echo/FailAfterMessage") {
    return WriteAll(call, {"partial"}, 0,
                    grpcwire::CallStatus{
                        absl::StatusCode::kNotFound, "gone after one", {}, {{"x-why", "because"}}});
  }
  if (method == "/test.Echo/Headers") {
    call->SendHeaders({{"x-header", "h"}});
    return WriteAll(call, {"one"}, 0, Ok({{"x-header", "again"}, {"x-trailer", "t"}}));
  }
  if (method == "/test.Echo/Stream") {
    return Stream(call, Number(call->metadata(), "x-count", 1),
                  std::chrono::milliseconds(Number(call->metadata(), "x-gap-ms", 0)), 0);
  }
  if (method == "/test.Echo/TwoThreads") {
    // Handle runs on the call's executor: the Write, made from another thread, is posted
    // there, and the Finish made after it must not overtake it.
    std::thread([call] { call->Write("from-another-thread", nullptr); }).join();
    return call->Finish(Ok());
  }
  if (method == "/test.Echo/Silent") return;
  if (method == "/test.Echo/Depth") {
    char here = 0;
    auto at = reinterpret_cast<uintptr_t>(&here);
    {
      std::lock_guard lock(mu_);
      auto [range, added] = stack_range_.try_emplace(id, at, at);
      range->second.first = std::min(range->second.first, at);
      range->second.second = std::max(range->second.second, at);
    }
    return call->Finish(
        grpcwire::CallStatus{absl::StatusCode::kFailedPrecondition, "depth", {}, {}});
  }
  if (method == "/test.Echo/Slow") {
    std::lock_guard lock(mu_);
    slow_calls_[id] = std::move(call);
    return;
  }
  call->Finish(
      grpcwire::CallStatus{absl::StatusCode::kUnimplemented, "unknown method " + method, {}, {}});
}

size_t TestCallHandlers::StackSpread(const std::string& id) {
  std::lock_guard lock(mu_);
  auto range = stack_range_.find(id);
  return range == stack_range_.end() ? 0 : range->second.second - range->second.first;
}

bool TestCallHandlers::ReleaseSlow(const std::string& id) {
  std::shared_ptr<grpcwire::ServerCall> call;
  {
    std::lock_guard lock(mu_);
    auto it = slow_calls_.find(id);
    if (it == slow_calls_.end()) return false;
    call = std::move(it->second);
    slow_calls_.erase(it);
  }
  WriteAll(call, {"late"}, 0, Ok());
  return true;
}

void TestCallHandlers::Echo(std::shared_ptr<grpcwire::ServerCall> call, std::string id, bool bidi) {
  call->Read([this, call, id, bidi](absl::StatusOr<std::optional<std::string>> message) {
    if (!message.ok()) {
      events_.Signal(id, "read-failed");
      return call->Finish(grpcwire::CallStatus{
          absl::StatusCode::kInternal, std::string(message.status().message()), {}, {}});
    }
    if (!message->has_value()) {
      // The request stream has ended; the answer goes on.
      events_.Signal(id, "request-ended");
      if (call->request_complete()) events_.Signal(id, "complete-at-end");
      if (!bidi) return call->Finish(Ok());
      return WriteAll(call, {"after-end-1", "after-end-2"}, 0, Ok({{"x-trailer", "t"}}));
    }
    call->Write(std::move(**message), [this, call, id, bidi](bool ok) {
      if (ok) Echo(call, id, bidi);
    });
  });
}

void TestCallHandlers::Sizes(std::shared_ptr<grpcwire::ServerCall> call, std::string id,
                             std::string sizes) {
  call->Read([this, call, id, sizes](absl::StatusOr<std::optional<std::string>> message) {
    if (!message.ok()) {
      events_.Signal(id, "read failed: " + std::string(message.status().message()));
      return call->Finish(grpcwire::CallStatus::FromStatus(message.status()));
    }
    if (!message->has_value()) return WriteAll(call, {sizes}, 0, Ok());
    Sizes(call, id, sizes + (sizes.empty() ? "" : ",") + std::to_string((*message)->size()));
  });
}

void TestCallHandlers::Stream(std::shared_ptr<grpcwire::ServerCall> call, int remaining,
                              std::chrono::milliseconds gap, int index) {
  if (remaining == 0) return call->Finish(Ok());
  auto timer = std::make_shared<boost::asio::steady_timer>(timers_, gap);
  timer->async_wait([this, call, remaining, gap, index, timer](boost::system::error_code ec) {
    if (ec) return;
    std::string message = "message-" + std::to_string(index);
    std::string size = First(call->metadata(), "x-size");
    if (!size.empty()) message.resize(std::max<size_t>(message.size(), std::stoul(size)), '.');
    call->Write(std::move(message), [this, call, remaining, gap, index](bool ok) {
      if (!ok) return events_.Signal(First(call->metadata(), "x-test-id"), "write-failed");
      Stream(call, remaining - 1, gap, index + 1);
    });
  });
}

}  // namespace orbel_test

/*
 * Routes a call by its method path to a canned behaviour and signals events under its x-test-id,
 * which tests can wait on. Work proceeds through callbacks: a lambda given to Read or Write holds
 * a shared_ptr to the call and starts the next step. Echo loops from its write callback and Sizes
 * from its read callback. Slow calls are parked in a map under a mutex until ReleaseSlow takes one
 * out and answers it.
 */
#include "tests/grpcweb/test_handlers.h"

namespace grpcweb::testing {
namespace {

std::string TestId(const ServerCall& call) {
  auto it = call.metadata().find("x-test-id");
  return it == call.metadata().end() ? std::string() : it->second;
}

CallStatus FromError(const absl::Status& status) { return CallStatus::FromStatus(status); }

}  // namespace

void TestHandler::Handle(std::shared_ptr<ServerCall> call) {
  const std::string& method = call->method();
  // Copied out before `call` can be moved away, since the cancel callbacks below need the id
  // later.
  std::string id = TestId(*call);
  events_.Signal(id, "started");
  if (method == "/test.Echo/Echo") return Echo(std::move(call));
  if (method == "/test.Echo/Sizes") return Sizes(std::move(call), "");
  if (method == "/test.Echo/Metadata") {
    std::string report;
    for (const auto& [name, value] : call->metadata()) report += name + ": " + value + "\n";
    call->Write(report, [call](bool) { call->Finish({}); });
    return;
  }
  if (method == "/test.Echo/Headers") {
    call->SendHeaders({{"x-early", "yes"}});
    call->Write("m", [call](bool) {
      call->Finish(
          CallStatus{absl::StatusCode::kOk, "", "", {{"x-early", "again"}, {"x-late", "t"}}});
    });
    return;
  }
  if (method == "/test.Echo/Fail") {
    call->Finish(
        CallStatus{absl::StatusCode::kNotFound, "nothing here", "", {{"x-why", "because"}}});
    return;
  }
  if (method == "/test.Echo/Silent") {
    call->OnCancel([this, id] { events_.Signal(id, "cancelled"); });
    return;
  }
  if (method == "/test.Echo/Slow") {
    call->OnCancel([this, id] { events_.Signal(id, "cancelled"); });
    // Taken only after OnCancel has returned, so registering the callback never runs under mu_. A
    // second slow call with the same id replaces the first in the map.
    std::lock_guard lock(mu_);
    slow_calls_[id] = std::move(call);
    return;
  }
  call->Finish(CallStatus{absl::StatusCode::kUnimplemented, "unknown method " + method, "", {}});
}

bool TestHandler::ReleaseSlow(const std::string& id) {
  std::shared_ptr<ServerCall> call;
  {
    std::lock_guard lock(mu_);
    auto it = slow_calls_.find(id);
    if (it == slow_calls_.end()) return false;
    call = std::move(it->second);
    slow_calls_.erase(it);
  }
  // Written after the lock is released, so neither the write nor its callback runs under mu_.
  call->Write("late", [call](bool) { call->Finish({}); });
  return true;
}

// Writes back every request message as it comes, then succeeds.
void TestHandler::Echo(std::shared_ptr<ServerCall> call) {
  call->Read([this, call](absl::StatusOr<std::optional<std::string>> message) {
    if (!message.ok()) return call->Finish(FromError(message.status()));
    // No value means the end of the request stream; an empty string would still be a message.
    if (!message->has_value()) return call->Finish({});
    call->Write(**message, [this, call](bool ok) {
      if (ok) Echo(call);
    });
  });
}

// Answers with the sizes of all request messages, comma-separated.
void TestHandler::Sizes(std::shared_ptr<ServerCall> call, std::string sizes) {
  call->Read([this, call, sizes](absl::StatusOr<std::optional<std::string>> message) {
    if (!message.ok()) {
      events_.Signal(TestId(*call), "read failed: " + std::string(message.status().message()));
      return call->Finish(FromError(message.status()));
    }
    if (!message->has_value()) {
      return call->Write(sizes, [call](bool) { call->Finish({}); });
    }
    // The list travels by value from read to read: messages of 5, 0 and 12 bytes build "5", "5,0",
    // then "5,0,12".
    Sizes(call, sizes + (sizes.empty() ? "" : ",") + std::to_string((*message)->size()));
  });
}

}  // namespace grpcweb::testing

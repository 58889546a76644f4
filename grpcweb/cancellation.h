// The cancellation of one call, as both transports keep it: whether it happened, and the
// one callback the handler registered to hear of it. No I/O: the transport says when the
// call is cancelled and how to run a callback later on the call's executor.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace grpcweb {

class Cancellation {
 public:
  // Runs a task later on the call's executor, never inline.
  using Defer = std::function<void(std::function<void()>)>;

  // Keeps `on_cancel` for when the call is cancelled; once it has been, hands it to
  // `defer` at once. Called on the call's executor.
  void Register(std::function<void()> on_cancel, const Defer& defer) {
    if (fired_) {
      defer(std::move(on_cancel));
    } else {
      on_cancel_ = std::move(on_cancel);
    }
  }

  // Marks the call cancelled and hands the registered callback, if any, to `defer`. Only
  // the first call does anything. Called on the call's executor.
  void Fire(const Defer& defer) {
    if (fired_) return;
    fired_ = true;
    cancelled_ = true;
    if (on_cancel_) defer(std::move(on_cancel_));
    on_cancel_ = nullptr;
  }

  // Safe from any thread.
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::function<void()> on_cancel_;
  bool fired_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace grpcweb

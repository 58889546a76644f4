// The instance registry (app identity -> the client connection of the orbel launched for
// it) and `registerLock`, the serial queue that runs every lookup-and-launch and every
// executable download one at a time.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace portal_v1 {

// An asynchronous FIFO serial queue: tasks run one at a time, in the order given, on the
// queue's own thread, so whoever waits for the lock never blocks a thread of its own.
class RegisterLock {
 public:
  RegisterLock();
  // Runs the tasks already queued, then stops.
  ~RegisterLock();
  RegisterLock(const RegisterLock&) = delete;
  RegisterLock& operator=(const RegisterLock&) = delete;

  void Run(std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

// Safe for concurrent use. An entry is removed when the process it was launched for ends;
// a process that ends is told apart from a later launch for the same identity by its own
// launch token, so a late exit never removes a newer instance.
class InstanceRegistry {
 public:
  using Channel = std::shared_ptr<grpc::Channel>;

  // One launch for one key: its token and the exit callback to hand the launcher.
  struct Launch {
    std::string key;
    uint64_t generation = 0;
    std::function<void()> on_exit;
  };

  InstanceRegistry();

  // The connection registered under `key`, or null.
  Channel Find(const std::string& key) const;
  // Prepares a launch for `key`; its exit callback removes only this launch's entry.
  Launch Prepare(const std::string& key);
  // Registers the connection of `launch`, unless its process has already ended (false).
  bool Store(const Launch& launch, Channel channel);
  // Drops a launch that failed; its process, if any, may still end later.
  void Forget(const Launch& launch);
  size_t size() const;
  // Waits up to `timeout` until nothing stands under `key`; true when nothing does.
  bool WaitUntilAbsent(const std::string& key, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace portal_v1

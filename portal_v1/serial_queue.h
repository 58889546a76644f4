// The daemon's one serial task queue. It is `registerLock` (every launch, one at a time)
// and the registrations' queue (one download at a time): each needs tasks run one at a
// time, in order, on a thread of the queue's own, without blocking whoever queues them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace portal_v1 {

// An asynchronous FIFO serial queue. A task, and whatever it holds, is destroyed on the
// queue's thread right after it ran, so the last reference to an object can be dropped
// there on purpose. A queue that is never destroyed keeps its thread for the life of the
// process.
class SerialQueue {
 public:
  SerialQueue();
  // Runs the tasks already queued, then stops.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `task` and returns at once; a task may queue more.
  void Run(std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread worker_;
};

}  // namespace portal_v1

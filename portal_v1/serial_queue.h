// The daemon's task queues, each running tasks on threads of its own without blocking
// whoever queues them: the serial queue is `registerLock` (every launch, one at a time);
// the keyed queue runs the registrations' downloads, one at a time per page origin and
// side by side across origins, on a few threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Tasks of one key run one at a time, in the order queued; tasks of different keys run
// side by side on at most `workers` threads, so that a slow task holds up its own key
// and at most one of the threads. Keys take turns in the order their tasks became ready.
class KeyedQueue {
 public:
  explicit KeyedQueue(size_t workers);
  // Runs the tasks already queued, then stops.
  ~KeyedQueue();
  KeyedQueue(const KeyedQueue&) = delete;
  KeyedQueue& operator=(const KeyedQueue&) = delete;

  // Queues `task` under `key` and returns at once; a task may queue more.
  void Run(const std::string& key, std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::deque<std::function<void()>>> waiting_;  // guarded by mu_
  // Keys with waiting tasks and none running, in the order they became so.
  std::deque<std::string> ready_;  // guarded by mu_
  std::set<std::string> running_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace portal_v1

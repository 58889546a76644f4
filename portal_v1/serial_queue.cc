#include "portal_v1/serial_queue.h"

#include <algorithm>

namespace portal_v1 {

SerialQueue::SerialQueue() : worker_([this] { Work(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::Run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    // `task` goes here, still on this thread and outside the lock.
  }
}

KeyedQueue::KeyedQueue(size_t workers) {
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    workers_.emplace_back([this] { Work(); });
  }
}

KeyedQueue::~KeyedQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void KeyedQueue::Run(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    std::deque<std::function<void()>>& tasks = waiting_[key];
    tasks.push_back(std::move(task));
    if (tasks.size() == 1 && running_.count(key) == 0) ready_.push_back(key);
  }
  wake_.notify_one();
}

void KeyedQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Stopping ends a worker only once nothing runs: a running task's key may have more
    // waiting behind it.
    wake_.wait(lock, [this] { return !ready_.empty() || (stopping_ && running_.empty()); });
    if (ready_.empty()) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto waiting = waiting_.find(key);
    std::function<void()> task = std::move(waiting->second.front());
    waiting->second.pop_front();
    running_.insert(key);
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes on this thread, outside the lock
    lock.lock();
    running_.erase(key);
    waiting = waiting_.find(key);
    if (waiting->second.empty()) {
      waiting_.erase(waiting);
    } else {
      ready_.push_back(key);
    }
    wake_.notify_all();
  }
}

}  // namespace portal_v1

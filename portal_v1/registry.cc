#include "portal_v1/registry.h"

namespace portal_v1 {

RegisterLock::RegisterLock() : worker_([this] { Work(); }) {}

RegisterLock::~RegisterLock() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void RegisterLock::Run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void RegisterLock::Work() {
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
  }
}

struct InstanceRegistry::State {
  struct Entry {
    Channel channel;
    uint64_t generation;
  };
  mutable std::mutex mu;
  mutable std::condition_variable removed;
  std::unordered_map<std::string, Entry> entries;
  // Launches prepared but not yet stored or forgotten: whether their process has ended.
  std::unordered_map<uint64_t, bool> unstored;
  uint64_t next_generation = 1;
};

InstanceRegistry::InstanceRegistry() : state_(std::make_shared<State>()) {}

InstanceRegistry::Channel InstanceRegistry::Find(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(key);
  return it == state_->entries.end() ? nullptr : it->second.channel;
}

InstanceRegistry::Launch InstanceRegistry::Prepare(const std::string& key) {
  Launch launch;
  launch.key = key;
  {
    std::lock_guard lock(state_->mu);
    launch.generation = state_->next_generation++;
    state_->unstored[launch.generation] = false;
  }
  // The callback holds the state itself: a process may outlive this object.
  std::weak_ptr<State> weak_state = state_;
  launch.on_exit = [weak_state, key, generation = launch.generation] {
    std::shared_ptr<State> state = weak_state.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      if (auto launch = state->unstored.find(generation); launch != state->unstored.end()) {
        launch->second = true;
      }
      auto it = state->entries.find(key);
      if (it != state->entries.end() && it->second.generation == generation) {
        state->entries.erase(it);
      }
    }
    state->removed.notify_all();
  };
  return launch;
}

bool InstanceRegistry::Store(const Launch& launch, Channel channel) {
  std::lock_guard lock(state_->mu);
  auto unstored = state_->unstored.find(launch.generation);
  bool ended = unstored != state_->unstored.end() && unstored->second;
  if (unstored != state_->unstored.end()) state_->unstored.erase(unstored);
  if (ended) return false;
  state_->entries[launch.key] = State::Entry{std::move(channel), launch.generation};
  return true;
}

void InstanceRegistry::Forget(const Launch& launch) {
  std::lock_guard lock(state_->mu);
  state_->unstored.erase(launch.generation);
}

size_t InstanceRegistry::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

bool InstanceRegistry::WaitUntilAbsent(const std::string& key,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->removed.wait_for(lock, timeout, [&] { return !state_->entries.contains(key); });
}

}  // namespace portal_v1

#include "portal_v1/registry.h"

#include <signal.h>

namespace portal_v1 {

struct InstanceRegistry::State {
  struct Entry {
    Link link;
    std::string token;
    uint64_t generation;
  };
  // One launch, from Prepare until its process ends (or until Forget, when no process
  // was started).
  struct Process {
    std::string key;
    uint32_t user = 0;
    Signaller signal;  // set once the process has started
    std::string description;
    bool stored = false;
    bool stopping = false;
    int in_flight = 0;
    std::chrono::steady_clock::time_point last_used;
  };
  mutable std::mutex mu;
  mutable std::condition_variable removed;
  std::unordered_map<std::string, Entry> entries;
  std::unordered_map<uint64_t, Process> processes;
  uint64_t next_generation = 1;
};

InstanceRegistry::InstanceRegistry() : state_(std::make_shared<State>()) {}

std::shared_ptr<void> InstanceRegistry::HoldLocked(uint64_t generation) {
  auto process = state_->processes.find(generation);
  if (process == state_->processes.end()) return nullptr;
  // The last use counts from the end of a call: an instance with one in flight is never
  // the one stopped, so the start needs no clock read.
  ++process->second.in_flight;
  std::weak_ptr<State> weak_state = state_;
  return std::shared_ptr<void>(nullptr, [weak_state, generation](void*) {
    std::shared_ptr<State> state = weak_state.lock();
    if (!state) return;
    std::lock_guard lock(state->mu);
    auto process = state->processes.find(generation);
    if (process == state->processes.end()) return;
    --process->second.in_flight;
    process->second.last_used = std::chrono::steady_clock::now();
  });
}

std::optional<InstanceRegistry::Route> InstanceRegistry::Find(const std::string& key) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return std::nullopt;
  return Route{it->second.link, it->second.token, HoldLocked(it->second.generation)};
}

InstanceRegistry::Launch InstanceRegistry::Prepare(const std::string& key, uint32_t user) {
  Launch launch;
  launch.key = key;
  {
    std::lock_guard lock(state_->mu);
    launch.generation = state_->next_generation++;
    State::Process& process = state_->processes[launch.generation];
    process.key = key;
    process.user = user;
    process.last_used = std::chrono::steady_clock::now();
  }
  // The callback holds the state itself: a process may outlive this object.
  std::weak_ptr<State> weak_state = state_;
  launch.on_exit = [weak_state, key, generation = launch.generation] {
    std::shared_ptr<State> state = weak_state.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      state->processes.erase(generation);
      auto it = state->entries.find(key);
      if (it != state->entries.end() && it->second.generation == generation) {
        state->entries.erase(it);
      }
    }
    state->removed.notify_all();
  };
  return launch;
}

void InstanceRegistry::Started(const Launch& launch, Signaller signal, std::string description) {
  std::lock_guard lock(state_->mu);
  auto process = state_->processes.find(launch.generation);
  if (process == state_->processes.end()) return;
  process->second.signal = std::move(signal);
  process->second.description = std::move(description);
}

bool InstanceRegistry::MakeRoom(uint32_t user, size_t limit, std::chrono::milliseconds grace,
                                const std::function<void(const std::string&)>& on_stop) {
  // SIGKILL ends a process at once; this bounds only a process the kernel cannot reap.
  constexpr std::chrono::seconds kKillWait{5};
  std::unique_lock lock(state_->mu);
  for (;;) {
    size_t started = 0;
    State::Process* idlest = nullptr;
    uint64_t idlest_generation = 0;
    for (auto& [generation, process] : state_->processes) {
      if (process.user != user || !process.signal) continue;
      ++started;
      if (process.in_flight > 0 || process.stopping) continue;
      if (idlest == nullptr || process.last_used < idlest->last_used) {
        idlest = &process;
        idlest_generation = generation;
      }
    }
    if (started < limit) return true;
    if (idlest == nullptr) return false;

    // No call finds it from now on.
    idlest->stopping = true;
    if (auto entry = state_->entries.find(idlest->key);
        entry != state_->entries.end() && entry->second.generation == idlest_generation) {
      state_->entries.erase(entry);
    }
    Signaller signal = idlest->signal;
    std::string description = idlest->description;
    auto ended = [&] { return !state_->processes.contains(idlest_generation); };
    lock.unlock();
    if (on_stop) on_stop(description);
    signal(SIGTERM);
    lock.lock();
    if (!state_->removed.wait_for(lock, grace, ended)) {
      lock.unlock();
      signal(SIGKILL);
      lock.lock();
      if (!state_->removed.wait_for(lock, kKillWait, ended)) return false;
    }
  }
}

std::optional<InstanceRegistry::Route> InstanceRegistry::Store(
    const Launch& launch, Link link, std::string token, const std::function<void()>& announce) {
  std::lock_guard lock(state_->mu);
  auto process = state_->processes.find(launch.generation);
  // Its process has ended already: the entry would stay for good.
  if (process == state_->processes.end()) return std::nullopt;
  process->second.stored = true;
  if (announce) announce();
  state_->entries[launch.key] = State::Entry{link, token, launch.generation};
  return Route{std::move(link), std::move(token), HoldLocked(launch.generation)};
}

void InstanceRegistry::Forget(const Launch& launch) {
  std::lock_guard lock(state_->mu);
  auto process = state_->processes.find(launch.generation);
  // A process that was started stays known until it ends.
  if (process != state_->processes.end() && !process->second.signal) {
    state_->processes.erase(process);
  }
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

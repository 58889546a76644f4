#include "portal_v1/registry.h"

#include <signal.h>

#include <algorithm>

#include "absl/strings/match.h"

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
    // For listings only.
    Details details;
    pid_t pid = 0;
    std::chrono::system_clock::time_point started;
    uint64_t calls = 0;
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
  ++process->second.calls;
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

InstanceRegistry::Launch InstanceRegistry::Prepare(const std::string& key, uint32_t user,
                                                   Details details) {
  Launch launch;
  launch.key = key;
  {
    std::lock_guard lock(state_->mu);
    launch.generation = state_->next_generation++;
    State::Process& process = state_->processes[launch.generation];
    process.key = key;
    process.user = user;
    process.last_used = std::chrono::steady_clock::now();
    process.details = std::move(details);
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

void InstanceRegistry::Started(const Launch& launch, Signaller signal, std::string description,
                               pid_t pid) {
  std::lock_guard lock(state_->mu);
  auto process = state_->processes.find(launch.generation);
  if (process == state_->processes.end()) return;
  process->second.signal = std::move(signal);
  process->second.description = std::move(description);
  process->second.pid = pid;
  process->second.started = std::chrono::system_clock::now();
}

bool InstanceRegistry::MakeRoom(uint32_t user, size_t limit, std::chrono::milliseconds grace,
                                const std::function<void(const std::string&)>& on_stop) {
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
    if (!StopLocked(lock, {idlest_generation}, grace, on_stop)) return false;
  }
}

bool InstanceRegistry::StopLocked(std::unique_lock<std::mutex>& lock,
                                  const std::vector<uint64_t>& generations,
                                  std::chrono::milliseconds grace,
                                  const std::function<void(const std::string&)>& on_stop) {
  // SIGKILL ends a process at once; this bounds only a process the kernel cannot reap.
  constexpr std::chrono::seconds kKillWait{5};
  struct Target {
    uint64_t generation;
    Signaller signal;
    std::string description;
  };
  std::vector<Target> targets;
  for (uint64_t generation : generations) {
    State::Process& process = state_->processes.at(generation);
    // No call finds it from now on.
    process.stopping = true;
    if (auto entry = state_->entries.find(process.key);
        entry != state_->entries.end() && entry->second.generation == generation) {
      state_->entries.erase(entry);
    }
    targets.push_back({generation, process.signal, process.description});
  }
  auto ended = [&] {
    for (uint64_t generation : generations) {
      if (state_->processes.contains(generation)) return false;
    }
    return true;
  };
  lock.unlock();
  for (const Target& target : targets) {
    if (on_stop) on_stop(target.description);
    target.signal(SIGTERM);
  }
  lock.lock();
  if (state_->removed.wait_for(lock, grace, ended)) return true;
  std::erase_if(targets, [&](const Target& target) {
    return !state_->processes.contains(target.generation);
  });
  lock.unlock();
  for (const Target& target : targets) target.signal(SIGKILL);
  lock.lock();
  return state_->removed.wait_for(lock, kKillWait, ended);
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

// ---- Seeing and stopping ----

std::vector<InstanceRegistry::Instance> InstanceRegistry::List() const {
  // The last call's end is kept on the steady clock (no wall-clock read per call); it is
  // told on the wall clock by its distance from now.
  const auto steady_now = std::chrono::steady_clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  std::lock_guard lock(state_->mu);
  std::vector<Instance> instances;
  for (const auto& [generation, process] : state_->processes) {
    if (!process.signal || process.stopping) continue;
    Instance instance;
    instance.id = generation;
    instance.user = process.user;
    instance.details = process.details;
    instance.pid = process.pid;
    instance.started = process.started;
    instance.calls = process.calls;
    if (process.calls > 0 && process.in_flight == 0) {
      instance.last_call =
          wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         steady_now - process.last_used);
    } else if (process.in_flight > 0) {
      instance.last_call = wall_now;  // one is under way
    }
    instances.push_back(std::move(instance));
  }
  std::sort(instances.begin(), instances.end(),
            [](const Instance& a, const Instance& b) { return a.id < b.id; });
  return instances;
}

bool InstanceRegistry::Stop(uint64_t id, std::chrono::milliseconds grace,
                            const std::function<void(const std::string&)>& on_stop) {
  std::unique_lock lock(state_->mu);
  auto process = state_->processes.find(id);
  if (process == state_->processes.end() || !process->second.signal || process->second.stopping) {
    return false;
  }
  return StopLocked(lock, {id}, grace, on_stop);
}

size_t InstanceRegistry::StopOrbel(std::string_view app_hash, std::chrono::milliseconds grace,
                                   const std::function<void(const std::string&)>& on_stop) {
  std::unique_lock lock(state_->mu);
  std::vector<uint64_t> generations;
  for (const auto& [generation, process] : state_->processes) {
    if (process.signal && !process.stopping &&
        absl::EqualsIgnoreCase(process.details.app_hash,
                               absl::string_view(app_hash.data(), app_hash.size()))) {
      generations.push_back(generation);
    }
  }
  if (!generations.empty()) StopLocked(lock, generations, grace, on_stop);
  return generations.size();
}

bool InstanceRegistry::WaitUntilAbsent(const std::string& key,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->removed.wait_for(lock, timeout, [&] { return !state_->entries.contains(key); });
}

}  // namespace portal_v1

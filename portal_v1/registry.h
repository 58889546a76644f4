// The instance registry: app identity -> the link to the orbel launched for it, and every
// started process until it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {
class OrbelLink;
}  // namespace relay

namespace portal_v1 {

// Safe for concurrent use: a call to a running instance looks it up without any other
// lock. An entry is removed when the process it was launched for ends; a process that
// ends is told apart from a later launch for the same identity by its own launch token,
// so a late exit never removes a newer instance. Every started process is known until it
// ends, stored or not, so that the instances of one user can be counted and the idle one
// used least recently can be stopped.
class InstanceRegistry {
 public:
  using Link = std::shared_ptr<relay::OrbelLink>;

  // One launch for one key: its token and the exit callback to hand the launcher.
  struct Launch {
    std::string key;
    uint64_t generation = 0;
    std::function<void()> on_exit;
  };

  // What a call needs to reach a running instance. While `in_flight` is held the call
  // counts as in flight on the instance, which is then never stopped to make room.
  struct Route {
    Link link;
    // The credential the instance was started with, sent on every call to it.
    std::string token;
    std::shared_ptr<void> in_flight;
  };

  // Sends a signal to a started process; false when it has already been reaped.
  using Signaller = std::function<bool(int signal)>;

  InstanceRegistry();

  // The instance registered under `key`, counted as used now; none when absent.
  std::optional<Route> Find(const std::string& key);
  // What a listing shows of an instance beyond its user; given when it is prepared.
  struct Details {
    std::string app_name;
    std::string app_hash;
    // The Origin of the call that started it; empty for a local program's call.
    std::string origin;
  };

  // Prepares a launch for `key` on behalf of `user`; its exit callback removes only this
  // launch's entry.
  Launch Prepare(const std::string& key, uint32_t user = 0, Details details = {});
  // Records that the process of `launch` has started, how to signal it and how to name it
  // in a line.
  void Started(const Launch& launch, Signaller signal, std::string description, pid_t pid = 0);
  // Makes room for one more instance of `user` when it already has `limit` started
  // processes: stops the one without a call in flight that was used least recently
  // (SIGTERM, then SIGKILL after `grace`), after handing `on_stop` its description, and
  // waits for it to end. False when every one has a call in flight. Callers hold
  // `registerLock`, so no launch starts meanwhile.
  bool MakeRoom(uint32_t user, size_t limit, std::chrono::milliseconds grace,
                const std::function<void(const std::string& description)>& on_stop);
  // Registers the link of `launch`, unless its process has already ended (none).
  // `announce` runs just before the entry becomes visible to other calls.
  std::optional<Route> Store(const Launch& launch, Link link, std::string token = {},
                             const std::function<void()>& announce = {});
  // Drops a launch that failed; its process, if any, may still end later.
  void Forget(const Launch& launch);
  size_t size() const;

  // ---- Seeing and stopping (the control socket) ----

  // One started process as a listing shows it. `id` names it until it ends.
  struct Instance {
    uint64_t id = 0;
    uint32_t user = 0;
    Details details;
    pid_t pid = 0;
    std::chrono::system_clock::time_point started;
    uint64_t calls = 0;
    std::optional<std::chrono::system_clock::time_point> last_call;  // its end; none yet
  };
  // Every started process that is not being stopped, in the order they were launched.
  std::vector<Instance> List() const;
  // Stops the process `id` as MakeRoom stops one (after handing `on_stop` its description)
  // and waits for it to end. False when there is no such process, or it would not end.
  bool Stop(uint64_t id, std::chrono::milliseconds grace,
            const std::function<void(const std::string& description)>& on_stop);
  // Stops, in the same way and all at once, every process of the orbel `app_hash` (any
  // letter case); gives how many there were.
  size_t StopOrbel(std::string_view app_hash, std::chrono::milliseconds grace,
                   const std::function<void(const std::string& description)>& on_stop);
  // Waits up to `timeout` until nothing stands under `key`; true when nothing does.
  bool WaitUntilAbsent(const std::string& key, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  // Counts one call on the process of `generation` until the handle is dropped; called
  // with the state's mutex held.
  std::shared_ptr<void> HoldLocked(uint64_t generation);
  // Takes the processes of `generations` out of reach of new calls, signals them SIGTERM,
  // then SIGKILL after `grace`, and waits for them to end; true when they all did. Called
  // with `lock` (the state's mutex) held, which it releases while it signals and waits.
  bool StopLocked(std::unique_lock<std::mutex>& lock, const std::vector<uint64_t>& generations,
                  std::chrono::milliseconds grace,
                  const std::function<void(const std::string& description)>& on_stop);

  std::shared_ptr<State> state_;
};

}  // namespace portal_v1

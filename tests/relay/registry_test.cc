/*
 * Checks the order and threading of RegisterLock tasks, and that InstanceRegistry ties a stored
 * instance to the launch that produced it. The registry tests start no process: they call Prepare,
 * Store and the launch's on_exit by hand, in different orders, to imitate processes that end on
 * time, late or too early.
 */
#include "portal_v1/registry.h"

#include <atomic>
#include <future>
#include <thread>

#include "gtest/gtest.h"

namespace portal_v1 {
namespace {

TEST(RegisterLockTest, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
  // Not guarded by a lock: the push_back calls rely on the tasks never overlapping. These locals
  // are declared outside the block so that they outlive the lock whose tasks refer to them.
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::promise<void> all_done;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};
  {
    RegisterLock lock;
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) {
      lock.Run([&, i] {
        // Two overlapping tasks would make this 2, and most_running would keep it.
        int now = ++running;
        most_running = std::max(most_running.load(), now);
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        order.push_back(i);
        --running;
        if (i == kTasks - 1) all_done.set_value();
      });
    }
    // The time limit turns a stuck queue into a failure instead of a hang.
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most_running, 1);
  EXPECT_FALSE(ran_on_caller);
}

TEST(InstanceRegistryTest, StoresFindsAndRemovesOnExit) {
  InstanceRegistry registry;
  EXPECT_FALSE(registry.Find("k").has_value());
  InstanceRegistry::Launch launch = registry.Prepare("k");
  EXPECT_TRUE(registry.Store(launch, nullptr).has_value());
  EXPECT_EQ(registry.size(), 1u);
  launch.on_exit();
  EXPECT_EQ(registry.size(), 0u);
  // A zero wait only asks for the present state.
  EXPECT_TRUE(registry.WaitUntilAbsent("k", std::chrono::milliseconds(0)));
}

TEST(InstanceRegistryTest, ALateExitNeverRemovesANewerInstance) {
  InstanceRegistry registry;
  // A launch whose dial failed: nothing stored, its process still running.
  InstanceRegistry::Launch failed = registry.Prepare("k");
  registry.Forget(failed);
  InstanceRegistry::Launch good = registry.Prepare("k");
  ASSERT_TRUE(registry.Store(good, nullptr).has_value());
  // Both launches share the key "k", so removal must match the launch and not just the key.
  failed.on_exit();
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(registry.WaitUntilAbsent("k", std::chrono::milliseconds(1)));
  good.on_exit();
  EXPECT_EQ(registry.size(), 0u);
}

TEST(InstanceRegistryTest, AProcessThatEndedBeforeTheStoreIsNotStored) {
  InstanceRegistry registry;
  InstanceRegistry::Launch launch = registry.Prepare("k");
  launch.on_exit();
  // The exit came first, so storing now would leave an entry that no later exit removes.
  EXPECT_FALSE(registry.Store(launch, nullptr).has_value());
  EXPECT_EQ(registry.size(), 0u);
}

TEST(InstanceRegistryTest, ExitCallbacksOutliveTheRegistry) {
  std::function<void()> on_exit;
  {
    InstanceRegistry registry;
    InstanceRegistry::Launch launch = registry.Prepare("k");
    ASSERT_TRUE(registry.Store(launch, nullptr).has_value());
    // The copied callback is called after the registry's scope has ended.
    on_exit = launch.on_exit;
  }
  on_exit();  // must not touch freed memory (the sanitizer build checks)
}

}  // namespace
}  // namespace portal_v1

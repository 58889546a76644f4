#include "portal_v1/registry.h"

#include <signal.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace portal_v1 {
namespace {

TEST(InstanceRegistryTest, StoresFindsAndRemovesOnExit) {
  InstanceRegistry registry;
  EXPECT_FALSE(registry.Find("k").has_value());
  InstanceRegistry::Launch launch = registry.Prepare("k");
  EXPECT_TRUE(registry.Store(launch, nullptr).has_value());
  EXPECT_EQ(registry.size(), 1u);
  launch.on_exit();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(registry.WaitUntilAbsent("k", std::chrono::milliseconds(0)));
}

TEST(InstanceRegistryTest, ALateExitNeverRemovesANewerInstance) {
  InstanceRegistry registry;
  // A launch whose dial failed: nothing stored, its process still running.
  InstanceRegistry::Launch failed = registry.Prepare("k");
  registry.Forget(failed);
  InstanceRegistry::Launch good = registry.Prepare("k");
  ASSERT_TRUE(registry.Store(good, nullptr).has_value());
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
  EXPECT_FALSE(registry.Store(launch, nullptr).has_value());
  EXPECT_EQ(registry.size(), 0u);
}

TEST(InstanceRegistryTest, ExitCallbacksOutliveTheRegistry) {
  std::function<void()> on_exit;
  {
    InstanceRegistry registry;
    InstanceRegistry::Launch launch = registry.Prepare("k");
    ASSERT_TRUE(registry.Store(launch, nullptr).has_value());
    on_exit = launch.on_exit;
  }
  on_exit();  // must not touch freed memory (the sanitizer build checks)
}

// A launch whose "process" ends when it gets one of the signals in `ends_on`.
struct FakeProcess {
  InstanceRegistry::Launch launch;
  std::vector<int> signals;
  InstanceRegistry::Signaller Signaller(std::set<int> ends_on) {
    return [this, ends_on](int signal) {
      signals.push_back(signal);
      if (ends_on.contains(signal)) launch.on_exit();
      return true;
    };
  }
};

TEST(InstanceRegistryTest, MakeRoomStopsTheLeastRecentlyUsedIdleInstanceOfThatUserOnly) {
  InstanceRegistry registry;
  std::vector<std::unique_ptr<FakeProcess>> processes;
  auto start = [&](const std::string& key, uint32_t user, std::set<int> ends_on) {
    auto process = std::make_unique<FakeProcess>();
    process->launch = registry.Prepare(key, user);
    registry.Started(process->launch, process->Signaller(ends_on), "orbel " + key);
    EXPECT_TRUE(registry.Store(process->launch, nullptr).has_value());
    processes.push_back(std::move(process));
    return processes.back().get();
  };
  std::vector<std::string> stopped;
  auto note = [&](const std::string& description) { stopped.push_back(description); };

  FakeProcess* a = start("a", 7, {SIGTERM});
  FakeProcess* b = start("b", 7, {SIGKILL});  // ignores SIGTERM
  start("other", 8, {SIGTERM});
  ASSERT_TRUE(registry.Find("a").has_value());  // a is now the more recently used

  // Under the limit, or another user's count: nothing happens.
  EXPECT_TRUE(registry.MakeRoom(7, 3, std::chrono::milliseconds(10), note));
  EXPECT_TRUE(registry.MakeRoom(8, 2, std::chrono::milliseconds(10), note));
  EXPECT_THAT(stopped, ::testing::IsEmpty());

  // b was used least recently; it ignores SIGTERM and is killed after the grace.
  EXPECT_TRUE(registry.MakeRoom(7, 2, std::chrono::milliseconds(10), note));
  EXPECT_THAT(stopped, ::testing::ElementsAre("orbel b"));
  EXPECT_THAT(b->signals, ::testing::ElementsAre(SIGTERM, SIGKILL));
  EXPECT_FALSE(registry.Find("b").has_value());
  EXPECT_THAT(a->signals, ::testing::IsEmpty());

  // Every instance busy: nothing is stopped and there is no room.
  std::optional<InstanceRegistry::Route> busy = registry.Find("a");
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(registry.MakeRoom(7, 1, std::chrono::milliseconds(10), note));
  EXPECT_THAT(a->signals, ::testing::IsEmpty());
  // Once its call is over it may be stopped.
  busy.reset();
  EXPECT_TRUE(registry.MakeRoom(7, 1, std::chrono::milliseconds(10), note));
  EXPECT_THAT(a->signals, ::testing::ElementsAre(SIGTERM));
  EXPECT_EQ(registry.size(), 1u);  // the other user's
}

}  // namespace
}  // namespace portal_v1

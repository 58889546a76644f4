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

TEST(InstanceRegistryTest, ListsStartedInstancesAndStopsOneOrEveryOneOfADigest) {
  InstanceRegistry registry;
  std::vector<std::unique_ptr<FakeProcess>> processes;
  auto start = [&](const std::string& key, uint32_t user, const std::string& hash,
                   std::set<int> ends_on) {
    auto process = std::make_unique<FakeProcess>();
    process->launch = registry.Prepare(key, user, {key, hash, "http://localhost:3000"});
    registry.Started(process->launch, process->Signaller(ends_on), "orbel " + key, 100 + user);
    EXPECT_TRUE(registry.Store(process->launch, nullptr).has_value());
    processes.push_back(std::move(process));
    return processes.back().get();
  };
  FakeProcess* a = start("a", 7, "aaaa", {SIGTERM});
  FakeProcess* b = start("b", 8, "AAAA", {SIGKILL});  // ignores SIGTERM
  FakeProcess* c = start("c", 8, "cccc", {SIGTERM});
  registry.Prepare("launching", 7);  // not started: not listed
  registry.Find("a");

  std::vector<InstanceRegistry::Instance> listed = registry.List();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].details.app_name, "a");
  EXPECT_EQ(listed[0].user, 7u);
  EXPECT_EQ(listed[0].pid, 107);
  EXPECT_EQ(listed[0].details.origin, "http://localhost:3000");
  EXPECT_EQ(listed[0].calls, 2u);  // the store's and the find's
  EXPECT_TRUE(listed[0].last_call.has_value());
  EXPECT_LE(listed[0].started, std::chrono::system_clock::now());

  std::vector<std::string> stopped;
  auto note = [&](const std::string& description) { stopped.push_back(description); };
  EXPECT_TRUE(registry.Stop(listed[2].id, std::chrono::milliseconds(10), note));
  EXPECT_THAT(c->signals, ::testing::ElementsAre(SIGTERM));
  EXPECT_FALSE(registry.Stop(listed[2].id, std::chrono::milliseconds(10), note));  // gone
  // Every instance of one digest, in any letter case, at once.
  EXPECT_EQ(registry.StopOrbel("aAaA", std::chrono::milliseconds(10), note), 2u);
  EXPECT_THAT(a->signals, ::testing::ElementsAre(SIGTERM));
  EXPECT_THAT(b->signals, ::testing::ElementsAre(SIGTERM, SIGKILL));
  EXPECT_THAT(stopped, ::testing::UnorderedElementsAre("orbel c", "orbel a", "orbel b"));
  EXPECT_TRUE(registry.List().empty());
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace portal_v1

/*
 * Checks that a cancellation tells its callback once and through the given Defer, whether
 * registration comes before or after Fire; tasks are held back so that inline calls would show.
 */
#include "grpcweb/cancellation.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace grpcweb {
namespace {

// Collects what the cancellation hands over to run later, so the test decides when.
struct Deferred {
  std::vector<std::function<void()>> tasks;
  Cancellation::Defer defer() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void RunAll() {
    // The list is taken out first, so a task that defers another one does not change the vector
    // being walked; the new task waits for the next RunAll.
    std::vector<std::function<void()>> now = std::move(tasks);
    tasks.clear();
    for (auto& task : now) task();
  }
};

TEST(Cancellation, TellsTheRegisteredCallbackOnceLater) {
  Cancellation cancellation;
  Deferred deferred;
  int told = 0;
  cancellation.Register([&] { ++told; }, deferred.defer());
  EXPECT_FALSE(cancellation.cancelled());
  EXPECT_TRUE(deferred.tasks.empty());

  cancellation.Fire(deferred.defer());
  // A second Fire must not queue the callback again.
  cancellation.Fire(deferred.defer());
  EXPECT_TRUE(cancellation.cancelled());
  EXPECT_EQ(told, 0);  // never inline
  deferred.RunAll();
  EXPECT_EQ(told, 1);
}

TEST(Cancellation, RegisteringAfterwardsRunsAtOnceLater) {
  Cancellation cancellation;
  Deferred deferred;
  cancellation.Fire(deferred.defer());
  EXPECT_TRUE(deferred.tasks.empty());  // nothing was registered
  int told = 0;
  cancellation.Register([&] { ++told; }, deferred.defer());
  EXPECT_EQ(told, 0);
  deferred.RunAll();
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace grpcweb

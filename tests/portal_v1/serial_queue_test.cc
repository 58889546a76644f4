#include "portal_v1/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portal_v1 {
namespace {

TEST(SerialQueueTest, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::promise<void> all_done;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};
  {
    // The inner scope destroys the queue before the plain vector is read, since the last task
    // signals all_done before it has returned.
    SerialQueue queue;
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) {
      queue.Run([&, i] {
        // This is 1 when tasks never overlap; two at once would make it 2.
        int now = ++running;
        most_running = std::max(most_running.load(), now);
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        order.push_back(i);
        --running;
        if (i == kTasks - 1) all_done.set_value();
      });
    }
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most_running, 1);
  EXPECT_FALSE(ran_on_caller);
}

TEST(SerialQueueTest, DestructionRunsWhatIsQueuedThenStops) {
  std::vector<int> order;
  {
    SerialQueue queue;
    // Destroyed before the queue, so the task keeps its own copy of the shared future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first task holds the queue while the others are queued behind it.
    queue.Run([&order, released] {
      released.wait();
      order.push_back(0);
    });
    for (int i = 1; i < 4; ++i) queue.Run([&order, i] { order.push_back(i); });
    // Must precede the queue's destruction, which would otherwise wait on a task that never ends.
    release.set_value();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueueTest, ATaskMayQueueAnother) {
  std::promise<std::thread::id> inner;
  std::thread::id outer_thread;
  // Declared last so that it is destroyed first, while the variables its tasks refer to still
  // exist.
  SerialQueue queue;
  queue.Run([&] {
    outer_thread = std::this_thread::get_id();
    queue.Run([&] { inner.set_value(std::this_thread::get_id()); });
  });
  std::future<std::thread::id> inner_thread = inner.get_future();
  ASSERT_EQ(inner_thread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(inner_thread.get(), outer_thread);
}

// Records the thread it is destroyed on.
struct Witness {
  explicit Witness(std::promise<std::thread::id>* destroyed) : destroyed_on(destroyed) {}
  std::promise<std::thread::id>* destroyed_on;
  ~Witness() { destroyed_on->set_value(std::this_thread::get_id()); }
};

TEST(SerialQueueTest, WhatATaskHoldsIsLetGoOnTheQueuesThread) {
  std::promise<std::thread::id> destroyed;
  std::promise<std::thread::id> ran;
  SerialQueue queue;
  auto witness = std::make_shared<Witness>(&destroyed);
  // Moving the pointer in leaves the test without a reference, so the witness dies with the task's
  // captures.
  queue.Run([witness = std::move(witness), &ran] { ran.set_value(std::this_thread::get_id()); });
  std::future<std::thread::id> destroyed_on = destroyed.get_future();
  ASSERT_EQ(destroyed_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(destroyed_on.get(), ran.get_future().get());
}

// One key's tasks in order, one at a time; a key held by a slow task holds up no other
// key while a thread is free, and never more threads than given are used.
TEST(KeyedQueueTest, OneKeyInOrderOtherKeysBesideItWithinTheBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::map<std::string, std::vector<int>> order;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::promise<void> others_done;
  std::vector<int> slow_order;
  {
    KeyedQueue queue(2);
    queue.Run("slow", [&, released] {
      ++running;
      released.wait();
      --running;
    });
    std::atomic<int> left{40};
    for (int i = 0; i < 20; ++i) {
      for (const char* key : {"a", "b"}) {
        queue.Run(key, [&, i, key] {
          int now = ++running;
          most_running = std::max(most_running.load(), now);
          {
            std::lock_guard lock(mu);
            order[key].push_back(i);
          }
          --running;
          if (--left == 0) others_done.set_value();
        });
      }
    }
    // Both keys finish while "slow" still holds its thread.
    EXPECT_EQ(others_done.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    queue.Run("slow", [&] { slow_order.push_back(1); });
    release.set_value();
  }
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order["a"], expected);
  EXPECT_EQ(order["b"], expected);
  EXPECT_LE(most_running, 2);
  // What was queued behind the slow task ran before the queue was gone.
  EXPECT_EQ(slow_order, std::vector<int>{1});
}

}  // namespace
}  // namespace portal_v1

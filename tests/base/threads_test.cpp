// ThreadSet (base/threads.h): ended threads are joined by the next Start,
// JoinAll waits for the running ones, destruction joins. Waits are bounded
// by the test's time-out only.
#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

// Many short threads one after the other: each Start joins the ones that
// ended, so the set never holds more than it runs; JoinAll leaves none.
TEST(ThreadSet, EndedThreadsAreJoinedByTheNextStart) {
  ThreadSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    set.Start([&] {
      ++ran;
      done.set_value();
    });
    done.get_future().wait();
    while (set.Running() != 0) std::this_thread::yield();  // its function has returned
  }
  set.JoinAll();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(set.Running(), 0u);
  set.JoinAll();  // again: nothing to join
  set.Start([&] { ++ran; });
  set.JoinAll();
  EXPECT_EQ(ran.load(), 51);
}

TEST(ThreadSet, JoinAllWaitsForTheRunningOnes) {
  ThreadSet set;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    set.Start([go, &finished] {
      go.wait();
      ++finished;
    });
  }
  EXPECT_EQ(set.Running(), 3u);
  auto joined = std::async(std::launch::async, [&] { set.JoinAll(); });
  EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout) << "JoinAll returned while threads ran";
  EXPECT_EQ(finished.load(), 0);
  release.set_value();
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(set.Running(), 0u);
}

TEST(ThreadSet, DestructionJoins) {
  std::atomic<bool> ran{false};
  {
    ThreadSet set;
    set.Start([&] {
      std::this_thread::sleep_for(20ms);  // still running when the set goes
      ran = true;
    });
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace korvane::base

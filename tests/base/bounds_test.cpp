// The process-wide bounds: a Limiter hands out its permits lowest rank
// first (arrival order among equals), never more than it has, and a waiter
// whose context ends wakes at once and lets the next one through; a
// WorkerPool runs at most its threads at once, in submission order, ends
// its threads when idle and runs what is queued before it goes. Waits are
// bounded by the test's time-out only.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/limiter.h"
#include "base/pool.h"

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

// Waits (on cv, under mu) until pred holds.
template <typename Pred>
void Await(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, pred);
}

TEST(Limiter, LowestRankFirstArrivalOrderAmongEqualsNeverMoreThanItHas) {
  {
    Limiter two(2);
    auto a = two.Acquire(Context::Background(), {5, 0});
    auto b = two.Acquire(Context::Background(), {5, 1});
    ASSERT_TRUE(a && b);
    std::thread third([&] { (void)two.Acquire(Context::Background(), {0, 0}); });
    while (two.Waiting() < 1) std::this_thread::yield();
    EXPECT_EQ(two.Held(), 2u) << "a better rank does not make room";
    b = Limiter::Permit();
    third.join();
  }

  Limiter lim(1);
  auto held = lim.Acquire(Context::Background(), {0, 0});
  ASSERT_TRUE(held);
  // Waiters arrive in this order; each takes the permit, notes its turn and
  // gives it back, so the order of the notes is the order they were served.
  const std::vector<Limiter::Rank> ranks = {{2, 0}, {1, 5}, {1, 1}, {2, 0}, {0, 9}};
  std::mutex mu;
  std::vector<size_t> served;
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < ranks.size(); i++) {
    waiters.emplace_back([&, i] {
      auto p = lim.Acquire(Context::Background(), ranks[i]);
      std::lock_guard<std::mutex> g(mu);
      served.push_back(i);
    });
    // The next one arrives only once this one waits.
    while (lim.Waiting() < i + 1) std::this_thread::yield();
  }
  held = Limiter::Permit();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<size_t>{4, 2, 1, 0, 3}));
  EXPECT_EQ(lim.Held(), 0u);
  EXPECT_EQ(lim.Waiting(), 0u);
}

TEST(Limiter, AWaiterWhoseContextEndsWakesAndTheNextOneGetsThePermit) {
  Limiter lim(1);
  auto held = lim.Acquire(Context::Background(), {0, 0});
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> gaveUp{false}, got{false};
  std::thread first([&] { gaveUp = !lim.Acquire(ctx, {1, 0}); });
  while (lim.Waiting() < 1) std::this_thread::yield();
  std::thread second([&] { got = static_cast<bool>(lim.Acquire(Context::Background(), {2, 0})); });
  while (lim.Waiting() < 2) std::this_thread::yield();
  ctx.Cancel();
  first.join();
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(lim.Held(), 1u) << "a cancelled wait takes nothing";
  held = Limiter::Permit();
  second.join();
  EXPECT_TRUE(got);
  // A done context gets nothing even when a permit is free.
  EXPECT_FALSE(lim.Acquire(ctx, {0, 0}));
  EXPECT_EQ(lim.Held(), 0u);
}

TEST(WorkerPool, AtMostItsThreadsInSubmissionOrderNoneWhenIdle) {
  WorkerPool pool(3, "test-pool", 20ms);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  std::vector<int> started;
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(pool.Submit([&, i] {
      std::unique_lock<std::mutex> l(mu);
      started.push_back(i);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      --running;
      cv.notify_all();
    }));
  }
  Await(mu, cv, [&] { return running == 3; });
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Queued(), 7u);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  Await(mu, cv, [&] { return started.size() == 10 && running == 0; });
  EXPECT_EQ(most, 3);
  // Taken in the order submitted (seen one thread at a time).
  {
    WorkerPool one(1, "test-pool");
    std::vector<int> order;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(one.Submit([&, i] {
        order.push_back(i);  // one thread: no lock needed
        ++done;
      }));
    }
    while (done < 20) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; i++) EXPECT_EQ(order[i], i);
  }
  // Idle threads end after their linger.
  while (pool.Threads() > 0) std::this_thread::sleep_for(5ms);
  // A task may submit to its own pool.
  std::atomic<int> chained{0};
  ASSERT_TRUE(pool.Submit([&] {
    ++chained;
    (void)pool.Submit([&] { ++chained; });
  }));
  while (chained < 2) std::this_thread::sleep_for(1ms);
}

TEST(WorkerPool, DestructionRunsWhatIsQueuedAndJoins) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1, "test-pool");
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return go; });
      ++ran;
    }));
    for (int i = 0; i < 5; i++) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    {
      std::lock_guard<std::mutex> g(mu);
      go = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(ran, 6);
}

TEST(WorkerPool, ATaskThatThrowsIsLoggedAndThePoolGoesOn) {
  WorkerPool pool(1, "test-pool");
  std::atomic<bool> after{false};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("bad task"); }));
  ASSERT_TRUE(pool.Submit([&] { after = true; }));
  while (!after) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace korvane::base

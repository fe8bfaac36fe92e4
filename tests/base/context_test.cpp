// Cancellation that wakes: waiters, callbacks and stop tokens learn at once
// that a context is done, whether it was cancelled, its parent was, or its
// deadline passed. Every wait here is bounded by the test's time-out only:
// nothing sleeps "long enough".
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenOnly) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bg.Cancel();  // nothing to cancel
  EXPECT_FALSE(bg.Done());

  Context parent = bg.WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithCancel();
  Context copy = child;  // copies share their state
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(copy.Done());
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().SameAs(Context::Canceled()));

  parent.Cancel();
  Context late = parent.WithCancel();
  EXPECT_TRUE(late.Done()) << "a child of a done context is done from the start";
}

TEST(Context, CancelWakesWaitersInOtherThreads) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      if (i == 0 && child.WaitFor(24h)) ++woken;
      if (i == 1 && child.WaitUntil(Context::Clock::now() + 24h)) ++woken;
      if (i == 2) {
        // A condition variable of the caller's, woken through the token.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> l(m);
        if (cv.wait(l, child.Token(), [] { return false; }) == false && child.Done()) ++woken;
      }
    });
  }
  parent.Cancel();
  for (auto& t : waiters) t.join();  // each returns at once, not after a day
  EXPECT_EQ(woken, 3);

  // Not done: the wait lasts its time and says so.
  Context idle = Context::Background().WithCancel();
  EXPECT_FALSE(idle.WaitFor(1ms));
  EXPECT_FALSE(idle.WaitUntil(Context::Clock::now() - 1s));
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Context, DeadlineEndsWaitsAndRunsCallbacks) {
  Context parent = Context::Background().WithCancel();
  Context timed = parent.WithTimeout(50ms);
  Context child = timed.WithCancel();
  ASSERT_TRUE(timed.Deadline());
  EXPECT_EQ(child.Deadline(), timed.Deadline()) << "inherited";
  EXPECT_EQ(timed.WithTimeout(24h).Deadline(), timed.Deadline()) << "never later than the parent's";

  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  auto cb = child.OnDone([&] {
    std::lock_guard<std::mutex> g(mu);
    ran = true;
    cv.notify_all();
  });
  EXPECT_TRUE(child.WaitFor(24h));
  EXPECT_TRUE(child.Err().SameAs(Context::DeadlineExceeded()));
  EXPECT_EQ(timed.Err().Text(), "context deadline exceeded");
  {
    // The timer thread makes the context done: the callback runs without
    // anybody looking at the context.
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return ran; }));
  }
  EXPECT_FALSE(parent.Done()) << "a child's deadline is its own";

  // Cancelled before its deadline: cancelled it stays.
  Context early = Context::Background().WithTimeout(24h);
  early.Cancel();
  EXPECT_TRUE(early.Err().SameAs(Context::Canceled()));
}

TEST(Context, CallbacksRunOnceAndOnlyWhileRegistered) {
  Context ctx = Context::Background().WithCancel();
  int runs = 0, dropped = 0;
  auto keep = ctx.OnDone([&] { ++runs; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  Context::Callback none = Context::Background().OnDone([&] { ++dropped; });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);

  // Registered on a done context: runs at once, in this thread.
  std::thread::id where;
  auto now = ctx.OnDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace korvane::base

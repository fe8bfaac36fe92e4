// Unit tests of the polling utility (namespace waitFor).
#include "base/waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane::waitFor {
namespace {

using namespace std::chrono_literals;

const base::Context bg = base::Context::Background();

TEST(WaitFor, DoneAtOnceReturnsNothingWithoutSleeping) {
  int calls = 0;
  auto start = Clock::now();
  base::Error err = WaitFor(bg, [&]() -> base::Result<bool> { calls++; return true; }, 10s, 5s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 1s);  // the 5 s interval was never slept
}

TEST(WaitFor, ErrorAtOnceIsReturnedUnchangedWithoutRetry) {
  const base::Error boom = base::New("boom");
  int calls = 0;
  auto start = Clock::now();
  base::Error err = WaitFor(bg, [&]() -> base::Result<bool> { calls++; return boom; }, 10s, 5s);
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(WaitFor, ZeroTimeoutEvaluatesOnceThenTimesOut) {
  int calls = 0;
  base::Error err = WaitFor(bg, [&]() -> base::Result<bool> { calls++; return false; }, 0s, 1ms);
  EXPECT_TRUE(err.SameAs(ErrTimedout()));
  EXPECT_EQ(err.Text(), "Timedout");
  EXPECT_EQ(calls, 1);
}

TEST(WaitUntil, DeadlineInThePastStillEvaluatesOnce) {
  int calls = 0;
  base::Error err = WaitUntil(bg, [&]() -> base::Result<bool> { calls++; return true; },
                              Clock::now() - 1h, 1ms);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
  calls = 0;
  err = WaitUntil(bg, [&]() -> base::Result<bool> { calls++; return false; }, Clock::now() - 1h, 1ms);
  EXPECT_TRUE(base::Is(err, ErrTimedout()));
  EXPECT_EQ(calls, 1);
}

TEST(WaitFor, PollsUntilDoneSleepingTheInterval) {
  int calls = 0;
  auto start = Clock::now();
  base::Error err = WaitFor(bg, [&]() -> base::Result<bool> { return ++calls == 5; }, 10s, 20ms);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 5);
  EXPECT_GE(Clock::now() - start, 80ms);  // four sleeps between five looks
}

TEST(WaitFor, ErrorAfterSomeRetriesStopsAtOnce) {
  const base::Error boom = base::New("later");
  int calls = 0;
  base::Error err = WaitFor(
      bg,
      [&]() -> base::Result<bool> {
        if (++calls == 3) return boom;
        return false;
      },
      10s, 1ms);
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_EQ(calls, 3);
}

TEST(WaitFor, TimesOutAfterRoughlyTheTimeout) {
  std::atomic<int> calls = 0;
  auto start = Clock::now();
  base::Error err = WaitFor(bg, [&]() -> base::Result<bool> { calls++; return false; }, 100ms, 10ms);
  auto took = Clock::now() - start;
  EXPECT_TRUE(err.SameAs(ErrTimedout()));
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), 12);  // about timeout / interval, plus the last look
}

TEST(WaitFor, TimedoutIsOneSharedValue) {
  EXPECT_TRUE(ErrTimedout().SameAs(ErrTimedout()));
  base::Error wrapped = base::Wrapf(ErrTimedout(), "Failed to find disk {}", std::string("/dev/sdb"));
  EXPECT_EQ(wrapped.Text(), "Failed to find disk /dev/sdb: Timedout");
  EXPECT_TRUE(base::Is(wrapped, ErrTimedout()));
  EXPECT_TRUE(base::RootCause(wrapped).SameAs(ErrTimedout()));
}

// A cancelled context ends the wait between two looks at once, with the
// context's error and without another look. The condition reports the first
// look; the cancel comes from another thread after it, so the wait is
// surely asleep in the 1 h interval (or about to be) when it comes.
TEST(WaitFor, CancellationEndsTheWaitWithTheContextsError) {
  struct Case {
    const char* Name;
    bool Deadline;  // the context ends by its own deadline instead of Cancel
  };
  for (const Case& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.Name);
    base::Context parent = base::Context::Background().WithCancel();
    base::Context ctx = c.Deadline ? parent.WithTimeout(50ms) : parent;
    std::atomic<int> calls = 0;
    std::atomic<bool> looked = false;
    std::thread canceller([&] {
      while (!looked.load()) std::this_thread::yield();
      if (!c.Deadline) parent.Cancel();
    });
    const auto start = Clock::now();
    base::Error err = WaitFor(
        ctx,
        [&]() -> base::Result<bool> {
          calls++;
          looked = true;
          return false;
        },
        24h, 1h);
    const auto took = Clock::now() - start;
    canceller.join();
    parent.Cancel();
    const base::Error& want = c.Deadline ? base::Context::DeadlineExceeded() : base::Context::Canceled();
    EXPECT_TRUE(base::Is(err, want)) << err.Text();
    EXPECT_FALSE(base::Is(err, ErrTimedout()));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_LT(took, 10min) << "the 1 h interval was slept";  // generous: any wake-up beats the hour
  }
}

// A context that ended before the wait still lets the condition decide once:
// done is success, not done ends with the context's error (no sleep).
TEST(WaitUntil, EndedContextStillEvaluatesOnce) {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  int calls = 0;
  EXPECT_FALSE(WaitUntil(ctx, [&]() -> base::Result<bool> { calls++; return true; }, Clock::now() + 1h, 1h));
  EXPECT_EQ(calls, 1);
  base::Error err = WaitUntil(ctx, [&]() -> base::Result<bool> { calls++; return false; }, Clock::now() + 1h, 1h);
  EXPECT_TRUE(base::Is(err, base::Context::Canceled())) << err.Text();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korvane::waitFor

// Unit tests of the polling utility (package waitFor).
#include "base/waitfor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace korvane::waitFor {
namespace {

using namespace std::chrono_literals;

// The 5 s interval is far above the 1 s bound, so a single sleep before or after the first look
// would fail the test.
TEST(WaitFor, DoneAtOnceReturnsNothingWithoutSleeping) {
  int calls = 0;
  auto start = Clock::now();
  base::Error err = WaitFor([&]() -> base::Result<bool> { calls++; return true; }, 10s, 5s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 1s);  // the 5 s interval was never slept
}

TEST(WaitFor, ErrorAtOnceIsReturnedUnchangedWithoutRetry) {
  const base::Error boom = base::New("boom");
  int calls = 0;
  auto start = Clock::now();
  base::Error err = WaitFor([&]() -> base::Result<bool> { calls++; return boom; }, 10s, 5s);
  // SameAs checks that it is the same error value; the text alone would also match a copy or a
  // rebuilt error.
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 1s);
}

// The condition is looked at before the deadline counts, so even a zero timeout gives it one
// chance.
TEST(WaitFor, ZeroTimeoutEvaluatesOnceThenTimesOut) {
  int calls = 0;
  base::Error err = WaitFor([&]() -> base::Result<bool> { calls++; return false; }, 0s, 1ms);
  EXPECT_TRUE(err.SameAs(ErrTimedout()));
  EXPECT_EQ(err.Text(), "Timedout");
  EXPECT_EQ(calls, 1);
}

// Covers both outcomes of that single look: true wins over the expired deadline, false gives the
// timeout error.
TEST(WaitUntil, DeadlineInThePastStillEvaluatesOnce) {
  int calls = 0;
  base::Error err = WaitUntil([&]() -> base::Result<bool> { calls++; return true; },
                              Clock::now() - 1h, 1ms);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
  calls = 0;
  err = WaitUntil([&]() -> base::Result<bool> { calls++; return false; }, Clock::now() - 1h, 1ms);
  EXPECT_TRUE(base::Is(err, ErrTimedout()));
  EXPECT_EQ(calls, 1);
}

TEST(WaitFor, PollsUntilDoneSleepingTheInterval) {
  int calls = 0;
  auto start = Clock::now();
  // Looks one to four return false and the fifth true, so the least time is 4 * 20 = 80 ms.
  base::Error err = WaitFor([&]() -> base::Result<bool> { return ++calls == 5; }, 10s, 20ms);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 5);
  EXPECT_GE(Clock::now() - start, 80ms);  // four sleeps between five looks
}

TEST(WaitFor, ErrorAfterSomeRetriesStopsAtOnce) {
  const base::Error boom = base::New("later");
  int calls = 0;
  base::Error err = WaitFor(
      [&]() -> base::Result<bool> {
        // Two looks return false and the third fails, which must end the polling although most of
        // the 10 s remain.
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
  base::Error err = WaitFor([&]() -> base::Result<bool> { calls++; return false; }, 100ms, 10ms);
  auto took = Clock::now() - start;
  EXPECT_TRUE(err.SameAs(ErrTimedout()));
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  // The lower bound is loose because a busy machine may stretch the sleeps. The upper one follows
  // from 100 / 10 = 10 intervals, so about 11 looks, with one to spare.
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), 12);  // about timeout / interval, plus the last look
}

TEST(WaitFor, TimedoutIsOneSharedValue) {
  EXPECT_TRUE(ErrTimedout().SameAs(ErrTimedout()));
  // Wrapping puts the new text in front and keeps the cause reachable, so callers can add context
  // and still test for a timeout with Is or RootCause.
  base::Error wrapped = base::Wrapf(ErrTimedout(), "Failed to find disk {}", std::string("/dev/sdb"));
  EXPECT_EQ(wrapped.Text(), "Failed to find disk /dev/sdb: Timedout");
  EXPECT_TRUE(base::Is(wrapped, ErrTimedout()));
  EXPECT_TRUE(base::RootCause(wrapped).SameAs(ErrTimedout()));
}

}  // namespace
}  // namespace korvane::waitFor

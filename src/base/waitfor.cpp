/*
 * Polls a condition against a fixed deadline; WaitFor turns its timeout into that deadline once,
 * so time spent inside the condition counts too.
 */
#include "base/waitfor.h"

namespace korvane::waitFor {

const base::Error& ErrTimedout() {
  static const base::Error e = base::New("Timedout");
  return e;
}

base::Error WaitUntil(const base::Context& ctx, const Condition& cond, Clock::time_point deadline,
                      Clock::duration interval) {
  while (true) {
    base::Result<bool> r = cond();
    if (!r.ok()) return r.error();
    if (*r) return base::Error();
    if (Clock::now() > deadline) return ErrTimedout();
    // The pause is not shortened to the deadline, so ErrTimedout can come about one interval late.
    if (ctx.WaitFor(interval)) return ctx.Err();
  }
}

base::Error WaitFor(const base::Context& ctx, const Condition& cond, Clock::duration timeout,
                    Clock::duration interval) {
  return WaitUntil(ctx, cond, Clock::now() + timeout, interval);
}

}  // namespace korvane::waitFor

// Polling: evaluate a condition until it reports done, fails, the deadline
// passes or the caller's context ends. For states the kernel gives no
// notice of (a device node appearing, an address leaving a link).
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace korvane::waitFor {

using Clock = std::chrono::steady_clock;

// A condition reports done (true), not yet (false), or an error.
using Condition = std::function<base::Result<bool>()>;

// The result of a wait whose deadline passed: text "Timedout".
const base::Error& ErrTimedout();

// Evaluates cond; returns its error at once, nothing once it is done, and
// ErrTimedout() when, after an evaluation that was not done, the clock is past
// the deadline; otherwise waits interval and evaluates again. The condition is
// evaluated at least once, even with a deadline already in the past. The wait
// between evaluations ends when ctx does: the result is then ctx.Err()
// (Canceled or DeadlineExceeded).
base::Error WaitUntil(const base::Context& ctx, const Condition& cond, Clock::time_point deadline,
                      Clock::duration interval);

// WaitUntil with the deadline now + timeout.
base::Error WaitFor(const base::Context& ctx, const Condition& cond, Clock::duration timeout,
                    Clock::duration interval);

}  // namespace korvane::waitFor

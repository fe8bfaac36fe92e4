// Polling utility (the makers' package waitFor): evaluate a condition until it
// reports done, fails, or a deadline passes.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace korvane::waitFor {

using Clock = std::chrono::steady_clock;

// A condition reports done (true), not yet (false), or an error.
using Condition = std::function<base::Result<bool>()>;

// The result of a wait whose deadline passed: text "Timedout".
const base::Error& ErrTimedout();

// Evaluates cond; returns its error at once, nothing once it is done, and
// ErrTimedout() when, after an evaluation that was not done, the clock is past
// the deadline; otherwise sleeps interval and evaluates again. The condition is
// evaluated at least once, even with a deadline already in the past.
base::Error WaitUntil(const Condition& cond, Clock::time_point deadline,
                      Clock::duration interval);

// WaitUntil with the deadline now + timeout.
base::Error WaitFor(const Condition& cond, Clock::duration timeout, Clock::duration interval);

}  // namespace korvane::waitFor

// The time source of the DHCP engine and the lease holder, injected so that
// tests run retransmissions, renewals and expiry on a clock they move. Every
// wait also ends when the caller's context is done.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace korvane::net::dhcp4 {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() >= t, or until ctx is done. True when t was reached,
  // false when ctx ended the wait.
  virtual bool SleepUntil(TimePoint t, const base::Context& ctx) = 0;
  // Blocks until fd is readable, Now() >= t, or ctx is done. True when
  // readable, false at t, ctx's error when ctx ended the wait.
  virtual base::Result<bool> WaitReadable(int fd, TimePoint t, const base::Context& ctx) = 0;
};

// The steady clock of the machine.
Clock& SystemClock();

}  // namespace korvane::net::dhcp4

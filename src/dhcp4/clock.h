// The time source of the DHCP engine and the lease holder, injected so that
// tests run retransmissions, renewals and expiry on a clock they move.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/error.h"

namespace korvane::dhcp4 {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A one-shot signal, raised at most once and seen by every waiter from then
// on (a closed channel).
class Event {
 public:
  // True for the call that raised it.
  bool Raise();
  bool Raised() const;
  // Blocks until raised or until the steady clock reaches t; true if raised.
  bool WaitUntil(TimePoint t) const;
  // Blocks for at most d; true if raised.
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() >= t, or until ev (when given) is raised. True when t
  // was reached, false when the event ended the wait.
  virtual bool SleepUntil(TimePoint t, const Event* ev) = 0;
  // Blocks until fd is readable or Now() >= t. True when readable.
  virtual base::Result<bool> WaitReadable(int fd, TimePoint t) = 0;
};

// The steady clock of the machine.
Clock& SystemClock();

}  // namespace korvane::dhcp4

/*
 * Implements the one-shot event with a mutex and condition variable, and the steady clock whose
 * sleeps such an event can cut short.
 */
#include "dhcp4/clock.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <thread>

namespace korvane::dhcp4 {

bool Event::Raise() {
  std::lock_guard<std::mutex> g(mu_);
  if (raised_) return false;
  raised_ = true;
  cv_.notify_all();
  return true;
}

bool Event::Raised() const {
  std::lock_guard<std::mutex> g(mu_);
  return raised_;
}

bool Event::WaitUntil(TimePoint t) const {
  std::unique_lock<std::mutex> l(mu_);
  // An event raised before the call returns true at once, even when t has passed.
  return cv_.wait_until(l, t, [this] { return raised_; });
}

bool Event::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

namespace {

class Steady : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint t, const Event* ev) override {
    if (ev) return !ev->WaitUntil(t);
    std::this_thread::sleep_until(t);
    return true;
  }

  base::Result<bool> WaitReadable(int fd, TimePoint t) override {
    while (true) {
      // Rounded up: 0.4 ms left becomes 1, since a timeout of 0 would spin until t.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Now()).count();
      // A negative timeout would make poll block indefinitely; 0 still checks fd once.
      if (left < 0) left = 0;
      if (left > INT_MAX) left = INT_MAX;
      struct pollfd p = {fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SyscallError("poll", errno);
      }
      if (n > 0) return true;
      // A wait capped at INT_MAX can end before t, so the loop continues.
      if (Now() >= t) return false;
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static Steady c;
  return c;
}

}  // namespace korvane::dhcp4

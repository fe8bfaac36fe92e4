/*
 * Implements the clock on the machine's steady time, which wall-clock changes do not move.
 * WaitReadable polls the socket together with an eventfd that the context's callback writes to, so
 * cancellation interrupts a blocked poll.
 */
#include "net/dhcp4/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fd.h"

namespace korvane::net::dhcp4 {

namespace {

class Steady : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint t, const base::Context& ctx) override { return !ctx.WaitUntil(t); }

  base::Result<bool> WaitReadable(int fd, TimePoint t, const base::Context& ctx) override {
    // A context that can end the wait rings an eventfd polled beside fd.
    base::UniqueFd wake;
    // Declared after wake and so destroyed before it, which keeps the callback from outliving the
    // descriptor it writes to.
    base::Context::Callback onDone;
    if (ctx.Token().stop_possible()) {
      wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake) return base::SyscallError("eventfd", errno);
      onDone = ctx.OnDone([w = wake.get()] {
        uint64_t one = 1;
        (void)!::write(w, &one, sizeof one);
      });
    }
    if (auto dl = ctx.Deadline()) t = std::min(t, *dl);
    while (true) {
      if (auto err = ctx.Err()) return err;
      // Rounded up: with 0.3 ms left, poll gets 1 ms rather than 0, which would spin until t.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Now()).count();
      if (left < 0) left = 0;
      if (left > INT_MAX) left = INT_MAX;
      struct pollfd p[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(p, wake ? 2 : 1, static_cast<int>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SyscallError("poll", errno);
      }
      // Error and hang-up events count as readable too.
      if (p[0].revents != 0) return true;
      if (n == 0 && Now() >= t) {
        if (auto err = ctx.Err()) return err;
        return false;
      }
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static Steady c;
  return c;
}

}  // namespace korvane::net::dhcp4

#include "base/waitfor.h"

#include <thread>

namespace korvane::waitFor {

const base::Error& ErrTimedout() {
  static const base::Error e = base::New("Timedout");
  return e;
}

base::Error WaitUntil(const Condition& cond, Clock::time_point deadline,
                      Clock::duration interval) {
  while (true) {
    base::Result<bool> r = cond();
    if (!r.ok()) return r.error();
    if (*r) return base::Error();
    if (Clock::now() > deadline) return ErrTimedout();
    std::this_thread::sleep_for(interval);
  }
}

base::Error WaitFor(const Condition& cond, Clock::duration timeout, Clock::duration interval) {
  return WaitUntil(cond, Clock::now() + timeout, interval);
}

}  // namespace korvane::waitFor

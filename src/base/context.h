// Cancellation and deadlines handed down a call tree.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace korvane::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }
  // A child that can be cancelled with Cancel(); it is also done when the parent is.
  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;

  void Cancel() const;
  bool Done() const;
  // Canceled / DeadlineExceeded once done, else no error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  static const Error& Canceled();
  static const Error& DeadlineExceeded();

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;
  };
  std::shared_ptr<State> st_;
};

}  // namespace korvane::base

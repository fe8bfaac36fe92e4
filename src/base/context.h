// Cancellation and deadlines handed down a call tree.
//
// A context is done once it is cancelled, its parent is done, or its
// deadline has passed. Being done wakes whoever waits on it: WaitUntil and
// WaitFor return at once, OnDone callbacks run, and a std::stop_token from
// Token() reports the stop (so std::condition_variable_any waits wake too).
// Nobody has to poll Done().
//
// Built on std::stop_source: a child's source is stopped by a stop_callback
// on its parent's token; a deadline is enforced by one process-wide timer
// thread that stops the context when its time comes (Err() also compares the
// clock itself, so it is exact even before the timer has run). Copies of a
// context share its state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace korvane::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }
  // A child that can be cancelled with Cancel(); it is also done when the parent is.
  Context WithCancel() const;
  // A child that is also done d from now (or at the parent's deadline if that is earlier).
  Context WithTimeout(Clock::duration d) const;

  void Cancel() const;
  bool Done() const;
  // Canceled / DeadlineExceeded once done, else no error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or t has passed; true when done. A
  // background context just sleeps until t.
  bool WaitUntil(Clock::time_point t) const;
  bool WaitFor(Clock::duration d) const;

  // A function registered to run once the context is done. It runs at once,
  // in the registering thread, when the context is done already; otherwise in
  // the thread that makes it done (the one calling Cancel on it or on an
  // ancestor, or the deadline timer). Keep it short and take no lock that the
  // cancelling thread may hold. Destroying the registration removes it, and
  // waits for a run in progress in another thread.
  class Callback {
   public:
    Callback();
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    ~Callback();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  // The stop token of this context (a token that never stops for a
  // background context).
  std::stop_token Token() const;

  static const Error& Canceled();
  static const Error& DeadlineExceeded();

 private:
  friend class DeadlineTimer;
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace korvane::base

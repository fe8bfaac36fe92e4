// Permits for work the whole process does only so much of at a time (layers
// being unpacked, ...): at most n are held at once, and the waiters get them
// lowest rank first, in arrival order among equal ranks. A wait wakes as soon
// as its context is done, so no waiter outlives its request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/context.h"

namespace korvane::base {

class Limiter {
 public:
  // Ranks order the waiters: {ticket of the caller's operation, its part}.
  using Rank = std::pair<uint64_t, uint64_t>;

  explicit Limiter(size_t n);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // A permit; it goes back to its limiter when destroyed. An empty one holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : lim_(std::exchange(o.lim_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();
    explicit operator bool() const { return lim_ != nullptr; }

   private:
    friend class Limiter;
    explicit Permit(Limiter* lim) : lim_(lim) {}
    Limiter* lim_ = nullptr;
  };

  // Waits for a permit; an empty one when ctx is done first.
  Permit Acquire(const Context& ctx, Rank rank);

  size_t Capacity() const { return n_; }
  size_t Held() const;
  size_t Waiting() const;

 private:
  void Release();

  const size_t n_;
  mutable std::mutex mu_;
  // Waits also wake when the waiter's context is done (its stop token).
  std::condition_variable_any cv_;
  size_t held_ = 0;
  uint64_t seq_ = 0;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> waiting_;  // rank, then arrival
};

}  // namespace korvane::base

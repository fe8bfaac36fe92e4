/*
 * Hands out permits under one mutex: a caller queues itself in an ordered set and waits until it
 * is first and a permit is free.
 */
#include "base/limiter.h"

namespace korvane::base {

Limiter::Limiter(size_t n) : n_(n == 0 ? 1 : n) {}

Limiter::Permit& Limiter::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    if (lim_) lim_->Release();
    lim_ = std::exchange(o.lim_, nullptr);
  }
  return *this;
}

Limiter::Permit::~Permit() {
  if (lim_) lim_->Release();
}

Limiter::Permit Limiter::Acquire(const Context& ctx, Rank rank) {
  std::unique_lock lk(mu_);
  const auto me = std::make_tuple(rank.first, rank.second, seq_++);
  waiting_.insert(me);
  const bool got = cv_.wait(lk, ctx.Token(), [&] { return held_ < n_ && *waiting_.begin() == me; });
  waiting_.erase(me);
  // A turn won just as the context ended is given up too; held_ has not grown yet, so nothing
  // needs returning.
  if (!got || ctx.Done()) {
    // The next waiter may be first now.
    cv_.notify_all();
    return Permit();
  }
  held_++;
  // If permits remain, the new first waiter can go at once.
  cv_.notify_all();
  return Permit(this);
}

void Limiter::Release() {
  {
    std::lock_guard lk(mu_);
    held_--;
  }
  cv_.notify_all();
}

size_t Limiter::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t Limiter::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace korvane::base

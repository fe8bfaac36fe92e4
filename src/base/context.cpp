#include "base/context.h"

namespace korvane::base {

Context Context::WithCancel() const {
  Context c;
  c.st_ = std::make_shared<State>();
  c.st_->parent = st_;
  if (st_) c.st_->deadline = st_->deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration d) const {
  Context c = WithCancel();
  auto dl = Clock::now() + d;
  if (!c.st_->deadline || dl < *c.st_->deadline) c.st_->deadline = dl;
  return c;
}

void Context::Cancel() const {
  if (st_) st_->cancelled = true;
}

Error Context::Err() const {
  for (auto s = st_; s; s = s->parent) {
    if (s->cancelled) return Canceled();
  }
  if (st_ && st_->deadline && Clock::now() >= *st_->deadline) return DeadlineExceeded();
  return Error();
}

bool Context::Done() const { return static_cast<bool>(Err()); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!st_) return std::nullopt;
  return st_->deadline;
}

const Error& Context::Canceled() {
  static const Error e = New("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

}  // namespace korvane::base

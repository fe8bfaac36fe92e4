#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace korvane::base {

namespace {

enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

// Set once the timer has been destroyed (at exit): states that die later
// have nothing to unregister from.
constinit std::atomic<bool> gTimerGone{false};

}  // namespace

struct Context::State {
  std::stop_source Src;
  std::optional<Clock::time_point> Deadline;
  std::atomic<int> Reason{kNone};  // why it was stopped; set before the stop
  uint64_t TimerID = 0;            // registration with the deadline timer

  ~State();

  void Cancel(int why) {
    if (why == kCanceled && Deadline && Clock::now() >= *Deadline) why = kDeadline;
    int none = kNone;
    Reason.compare_exchange_strong(none, why);
    Src.request_stop();
  }

  // Stops this context when its parent stops, with the parent's reason.
  struct ParentStopped {
    State* Self;
    State* Parent;  // alive whenever it runs: it runs inside the parent's stop
    void operator()() const { Self->Cancel(Parent->Reason.load() == kDeadline ? kDeadline : kCanceled); }
  };
  // Declared last, so it is unregistered before the rest goes.
  std::optional<std::stop_callback<ParentStopped>> Link;
};

// Stops contexts whose deadline has come: one thread for the process,
// started with the first deadline, joined at exit.
class DeadlineTimer {
 public:
  ~DeadlineTimer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    gTimerGone = true;
  }

  // 0 when there is no timer (at exit, or no thread to be had: the
  // context's deadline is then seen only by Err() and the waits).
  uint64_t Add(Context::Clock::time_point t, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return 0;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return 0;
      }
    }
    uint64_t id = next_++;
    bool first = order_.empty() || t < order_.begin()->first;
    order_.emplace(t, id);
    states_.emplace(id, std::move(s));
    if (first) cv_.notify_all();
    return id;
  }

  void Remove(Context::Clock::time_point t, uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    order_.erase({t, id});
    states_.erase(id);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (order_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto [t, id] = *order_.begin();
      if (Context::Clock::now() < t) {
        cv_.wait_until(l, t);
        continue;
      }
      order_.erase(order_.begin());
      auto it = states_.find(id);
      std::weak_ptr<Context::State> w = std::move(it->second);
      states_.erase(it);
      l.unlock();
      if (auto s = w.lock()) s->Cancel(kDeadline);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Context::Clock::time_point, uint64_t>> order_;
  std::unordered_map<uint64_t, std::weak_ptr<Context::State>> states_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

namespace {
DeadlineTimer& Timer() {
  static DeadlineTimer t;
  return t;
}
}  // namespace

Context::State::~State() {
  if (TimerID != 0 && !gTimerGone) Timer().Remove(*Deadline, TimerID);
}

struct Context::Callback::Impl {
  Impl(std::stop_token t, std::function<void()> fn) : Callback(std::move(t), std::move(fn)) {}
  std::stop_callback<std::function<void()>> Callback;
};

Context::Callback::Callback() = default;
Context::Callback::Callback(Callback&&) noexcept = default;
Context::Callback& Context::Callback::operator=(Callback&&) noexcept = default;
Context::Callback::~Callback() = default;

Context Context::WithCancel() const {
  Context c;
  c.st_ = std::make_shared<State>();
  if (st_) {
    c.st_->Deadline = st_->Deadline;
    if (c.st_->Deadline) c.st_->TimerID = Timer().Add(*c.st_->Deadline, c.st_);
    c.st_->Link.emplace(st_->Src.get_token(), State::ParentStopped{c.st_.get(), st_.get()});
  }
  return c;
}

Context Context::WithTimeout(Clock::duration d) const {
  Context c;
  c.st_ = std::make_shared<State>();
  auto dl = Clock::now() + d;
  if (st_ && st_->Deadline && *st_->Deadline < dl) dl = *st_->Deadline;
  c.st_->Deadline = dl;
  c.st_->TimerID = Timer().Add(dl, c.st_);
  if (st_) c.st_->Link.emplace(st_->Src.get_token(), State::ParentStopped{c.st_.get(), st_.get()});
  return c;
}

void Context::Cancel() const {
  if (st_) st_->Cancel(kCanceled);
}

Error Context::Err() const {
  if (!st_) return Error();
  if (st_->Src.stop_requested()) return st_->Reason.load() == kDeadline ? DeadlineExceeded() : Canceled();
  if (st_->Deadline && Clock::now() >= *st_->Deadline) return DeadlineExceeded();
  return Error();
}

bool Context::Done() const { return static_cast<bool>(Err()); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!st_) return std::nullopt;
  return st_->Deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!st_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  Clock::time_point until = t;
  if (st_->Deadline && *st_->Deadline < until) until = *st_->Deadline;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  cv.wait_until(l, st_->Src.get_token(), until, [] { return false; });
  return Done();
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback c;
  if (st_) c.impl_ = std::make_unique<Callback::Impl>(st_->Src.get_token(), std::move(fn));
  return c;
}

std::stop_token Context::Token() const { return st_ ? st_->Src.get_token() : std::stop_token(); }

const Error& Context::Canceled() {
  static const Error e = New("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

}  // namespace korvane::base

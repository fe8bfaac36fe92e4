#include "base/threads.h"

#include <exception>
#include <utility>

namespace korvane::base {

ThreadSet::~ThreadSet() { JoinAll(); }

void ThreadSet::Start(std::function<void()> fn) {
  std::list<std::thread> ended;
  std::exception_ptr failed;
  {
    std::lock_guard lk(mu_);
    ended.swap(finished_);
    auto self = running_.emplace(running_.end());
    try {
      // The new thread takes the lock only after this assignment, which
      // holds it.
      *self = std::thread([this, self, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what it holds goes before the lock is taken
        std::lock_guard done(mu_);
        finished_.splice(finished_.end(), running_, self);
        ended_.notify_all();
      });
    } catch (...) {
      running_.erase(self);
      failed = std::current_exception();
    }
  }
  // Threads that ended are joined outside the lock (they have left fn).
  for (auto& t : ended) t.join();
  if (failed) std::rethrow_exception(failed);
}

void ThreadSet::JoinAll() {
  std::list<std::thread> ended;
  {
    std::unique_lock lk(mu_);
    ended_.wait(lk, [&] { return running_.empty(); });
    ended.swap(finished_);
  }
  for (auto& t : ended) t.join();
}

size_t ThreadSet::Running() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

}  // namespace korvane::base

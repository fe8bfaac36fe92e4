/*
 * Runs queued functions on threads that are started on demand and end when idle. The queue, the
 * counters and the stop flag are guarded by mu_, which Run releases while a task executes. Submit
 * signals an idle thread, starts a new one below the limit, or leaves the task for a busy thread
 * to fetch later.
 */
#include "base/pool.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "base/log.h"

namespace korvane::base {

WorkerPool::WorkerPool(size_t threads, std::string name, std::chrono::milliseconds linger)
    : max_(threads == 0 ? 1 : threads), name_(std::move(name).substr(0, 15)), linger_(linger) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  threads_.JoinAll();
}

bool WorkerPool::Submit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(fn));
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (live_ < max_) {
    ++live_;
    try {
      threads_.Start([this] { Run(); });
    } catch (const std::system_error& ex) {
      --live_;
      log::Errorf("{}: no thread to be had: {}", name_, std::string(ex.what()));
      // While another thread lives, it will take the task. With none, the task is withdrawn; it is
      // still the last element because the lock has been held since the push.
      if (live_ == 0) {
        tasks_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void WorkerPool::Run() {
  ::pthread_setname_np(::pthread_self(), name_.c_str());
  std::unique_lock lk(mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log::Errorf("{}: a task ended abruptly: {}", name_, std::string(e.what()));
      } catch (...) {
        log::Errorf("{}: a task ended abruptly", name_);
      }
      fn = nullptr;  // what it holds goes before the lock is taken
      lk.lock();
      continue;
    }
    // Tested just when the queue is empty, so stopping still drains it.
    if (stop_) break;
    idle_++;
    cv_.wait_for(lk, linger_, [&] { return !tasks_.empty() || stop_; });
    idle_--;
    if (tasks_.empty()) break;
  }
  // Decided under the lock: a Submit from now on starts a new thread.
  --live_;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace korvane::base

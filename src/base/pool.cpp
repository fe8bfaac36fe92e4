#include "base/pool.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "base/log.h"

namespace korvane::base {

WorkerPool::WorkerPool(size_t threads, std::string name, std::chrono::milliseconds linger)
    : max_(threads == 0 ? 1 : threads), name_(std::move(name).substr(0, 15)), linger_(linger) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> ended;
  {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    gone_.wait(lk, [&] { return threads_.empty(); });
    ended.swap(finished_);
  }
  for (auto& t : ended) t.join();
}

bool WorkerPool::Submit(std::function<void()> fn) {
  std::list<std::thread> ended;
  bool ok = true;
  {
    std::unique_lock lk(mu_);
    ended.swap(finished_);
    tasks_.push_back(std::move(fn));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_.size() < max_) {
      auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread([this, self] { Run(self); });
      } catch (const std::system_error& ex) {
        threads_.erase(self);
        if (threads_.empty()) {
          tasks_.pop_back();
          ok = false;
        }
        log::Errorf("{}: no thread to be had: {}", name_, std::string(ex.what()));
      }
    }
  }
  // Threads that ended are joined outside the lock (they have left Run).
  for (auto& t : ended) t.join();
  return ok;
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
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
    if (stop_) break;
    idle_++;
    cv_.wait_for(lk, linger_, [&] { return !tasks_.empty() || stop_; });
    idle_--;
    if (tasks_.empty()) break;
  }
  finished_.splice(finished_.end(), threads_, self);
  gone_.notify_all();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

size_t WorkerPool::Queued() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace korvane::base

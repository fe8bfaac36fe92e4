// A bounded set of threads shared by everyone who submits work to it: at
// most `threads` tasks run at once, taken in the order they were submitted.
// Threads start as work arrives and end after `linger` without any, so an
// idle pool holds none. The pool owns its threads: the destructor lets the
// queued tasks run and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/threads.h"

namespace korvane::base {

class WorkerPool {
 public:
  // name: the threads' name (at most 15 characters are kept).
  WorkerPool(size_t threads, std::string name,
             std::chrono::milliseconds linger = std::chrono::milliseconds(1000));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn. False (fn dropped) when no thread runs and none can be
  // started (the process is out of threads): the caller does the work itself
  // or refuses it. A task must not throw; one that does is logged.
  bool Submit(std::function<void()> fn);

  size_t MaxThreads() const { return max_; }
  // Threads that exist now.
  size_t Threads() const;
  // Tasks waiting for a thread.
  size_t Queued() const;

 private:
  void Run();

  const size_t max_;
  const std::string name_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // work or stop, for idle threads
  std::deque<std::function<void()>> tasks_;
  size_t live_ = 0;  // threads in Run that have not decided to end
  size_t idle_ = 0;
  bool stop_ = false;
  ThreadSet threads_;  // last: joined before the members the threads use go
};

}  // namespace korvane::base

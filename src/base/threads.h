// The owner of a changing set of threads: each runs one function, and a
// thread that has ended is joined by the next Start (outside the set's lock)
// or by JoinAll, so ended threads do not pile up and none is left unjoined.
// The worker pool and the address announcer start their threads here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvane::base {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();  // JoinAll()
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs fn on a new thread, after joining the threads that have ended.
  // Throws std::system_error when no thread can be had (nothing is kept).
  void Start(std::function<void()> fn);
  // Waits until every thread has ended and joins them all. The caller makes
  // sure they end (a stop flag, a cancelled context) and starts none at the
  // same time.
  void JoinAll();
  // Threads started whose function has not returned yet.
  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_;  // a thread moved to finished_
  std::list<std::thread> running_;
  std::list<std::thread> finished_;  // ended, to be joined
};

}  // namespace korvane::base

// Notices clients that go away while their request is being handled: one
// thread per server waits (epoll) for a hang-up, reset or half-close on the
// connections whose handlers run, and cancels their requests' contexts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace korvane::api {

class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();  // stops the thread
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Cancels ctx when fd's peer hangs up, until Unwatch. Returns the watch's
  // id (0: the fd could not be watched; nothing will be cancelled).
  uint64_t Watch(int fd, const base::Context& ctx);
  // Must be called before fd is closed.
  void Unwatch(int fd, uint64_t id);

 private:
  void Run();

  int epfd_ = -1;
  int wakefd_ = -1;
  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, base::Context> watched_;
  std::thread thread_;
};

}  // namespace korvane::api

/*
 * Cancels a request's context when epoll reports that its peer has gone. Watch stores the context
 * under a fresh id and gives epoll the same id, which Run looks up when an event arrives. The
 * mutex guards the map and the id counter but is not held during epoll_wait. The destructor wakes
 * the thread through the eventfd.
 */
#include "api/watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace korvane::api {

namespace {
// Watch ids start at 1, so 0 is free to mark the eventfd and to mean "not watched".
constexpr uint64_t kWakeId = 0;
}

DisconnectWatcher::DisconnectWatcher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0) {
    log::Errorf("http: disconnect watcher unavailable: %v", base::SyscallError("epoll", errno));
    return;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  thread_ = std::thread([this] { Run(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
    thread_.join();
  }
  // Closed only after the join, because Run waits on these descriptors.
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

uint64_t DisconnectWatcher::Watch(int fd, const base::Context& ctx) {
  if (!thread_.joinable()) return 0;
  // Held over both registration and insertion: a hang-up reported at once makes Run wait until the
  // context is in the map.
  std::lock_guard<std::mutex> g(mu_);
  uint64_t id = nextId_++;
  struct epoll_event ev = {};
  // No EPOLLIN: bytes of a following request are no reason to wake up.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, ctx);
  return id;
}

// Needed even after the watch has fired: the one-shot entry is only disarmed, and adding the same
// fd again would fail. Since Run cancels under the lock, this watch cancels nothing once Unwatch
// returns.
void DisconnectWatcher::Unwatch(int fd, uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  watched_.erase(id);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void DisconnectWatcher::Run() {
  struct epoll_event events[64];
  while (true) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Errorf("http: disconnect watcher stopped: %v", base::SyscallError("epoll_wait", errno));
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      // A watch removed after epoll_wait returned is no longer in the map.
      auto it = watched_.find(id);
      if (it == watched_.end()) continue;
      it->second.Cancel();
      watched_.erase(it);
    }
  }
}

}  // namespace korvane::api

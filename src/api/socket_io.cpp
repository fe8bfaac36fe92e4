/*
 * Bounds poll, send and recv by an absolute deadline. SendAll tries the socket first and waits
 * only when it would block, while ReadSome waits first and then reads once. Both hand WaitReady
 * the same deadline, so repeated waits share one time budget. LingeringClose drains through
 * ReadSome and leaves the descriptor open for the caller.
 */
#include "api/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace korvane::api {

bool WaitReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The cast truncates, so less than a full millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    // The cap keeps the int cast in range; with 150 s left, the loop polls for 60, 60 and 30 s.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (r < 0 && errno != EINTR) return false;
    // Errors and hang-ups count as ready too; the send or recv that follows reports them.
    if (r > 0) return true;
  }
}

bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReadSome(int fd, std::string& buf, Clock::time_point deadline) {
  while (true) {
    if (!WaitReady(fd, POLLIN, deadline)) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return n;
  }
}

void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  size_t total = 0;
  std::string sink;
  // A client that keeps sending is cut off after about 1 MiB, even before the deadline.
  while (total < (1u << 20)) {
    sink.clear();
    ssize_t n = ReadSome(fd, sink, deadline);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

}  // namespace korvane::api

#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace korvane::base {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close fails (also on EINTR):
  // never close it a second time.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close() {
  if (fd_ < 0) return Error();
  int rc = ::close(release());
  if (rc != 0) return SyscallError("close", errno);
  return Error();
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace korvane::base

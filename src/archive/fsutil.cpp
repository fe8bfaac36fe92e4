#include "archive/fsutil.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>

namespace korvane::archive {

int Openat2(int dirfd, const char* path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  for (int i = 0;; ++i) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
    // EAGAIN: a rename raced with the walk; never a lasting state.
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && i < 16))) continue;
    return fd;
  }
}

}  // namespace korvane::archive

// File-descriptor helpers shared by the entry writer and the settling of a
// layer against the layers below it (package-internal).
#pragma once

#include <unistd.h>

#include <cstdint>

namespace korvane::archive {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// openat2(2) with the given resolve flags, retried on EINTR and on the
// EAGAIN a concurrent rename can cause. -1 with errno on failure.
int Openat2(int dirfd, const char* path, uint64_t flags, uint64_t resolve);

}  // namespace korvane::archive

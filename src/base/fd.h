// File descriptors with one owner: UniqueFd closes what it holds when it goes
// out of scope, so no path out of a function leaks or double-closes one.
// WriteAll is the one loop that writes a whole buffer to a descriptor.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvane::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (a close failure is ignored) and holds fd.
  void reset(int fd = -1);
  // Closes the held descriptor and reports a close failure ("close: ...");
  // nothing to close is no failure.
  Error Close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, going on after short writes and EINTR. Returns 0
// or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace korvane::base

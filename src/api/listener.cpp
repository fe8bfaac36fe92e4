/*
 * Opens the listening sockets and takes connections off them. Each listen function goes through
 * socket, bind and listen; the descriptor is owned from the start, so an early error return closes
 * it. Accepted connections are non-blocking, while the listeners themselves are created blocking.
 */
#include "api/listener.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace korvane::api {

base::Result<base::UniqueFd> ListenUnix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::SyscallError("socket", errno);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path must be shorter than sun_path: with
  // Linux's 108 bytes, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return base::PathError("listen", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return base::Errorf("listen unix {}: {}", path, base::Cause(base::SyscallError("bind", errno)));
  }
  if (::listen(fd.get(), 4096) < 0) {
    return base::Errorf("listen unix {}: {}", path, base::Cause(base::SyscallError("listen", errno)));
  }
  return fd;
}

base::Result<base::UniqueFd> ListenVsock(unsigned port, int backlog) {
  base::UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::SyscallError("socket", errno);
  struct sockaddr_vm addr = {};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = VMADDR_CID_ANY;
  addr.svm_port = port;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return base::SyscallError("bind", errno);
  if (::listen(fd.get(), backlog) < 0) return base::SyscallError("listen", errno);
  return fd;
}

base::UniqueFd AcceptConn(int listenFd) {
  while (true) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Only EINTR is retried here. Other failures return at once with errno still set, which is the
    // value TemporaryAcceptError judges.
    if (fd >= 0 || errno != EINTR) return base::UniqueFd(fd);
  }
}

bool TemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
         err == EINTR || err == EAGAIN || err == EPROTO || err == ETIMEDOUT || err == ECONNRESET;
}

}  // namespace korvane::api

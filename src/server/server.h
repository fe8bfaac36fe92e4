// Listeners and the connection loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/http.h"

namespace korvane::server {

// Removes whatever stands at path, then listens on a Unix stream socket there.
base::Result<int> ListenUnix(const std::string& path);
// AF_VSOCK stream socket bound to any CID on port, listening with backlog.
base::Result<int> ListenVsock(unsigned port, int backlog);

class Server {
 public:
  Server(Handler handler, std::chrono::milliseconds headerTimeout);
  // Accepts until Close; a thread per connection. Returns the closed error
  // after Close, or the accept failure that ended it.
  base::Error Serve(int listenFd);
  void Close();
  static const base::Error& ErrServerClosed();

 private:
  Handler handler_;
  std::chrono::milliseconds headerTimeout_;
  std::atomic<bool> closed_{false};
  std::atomic<int> fd_{-1};
};

}  // namespace korvane::server

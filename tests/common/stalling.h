// A registry stand-in on 127.0.0.1 that accepts connections and never
// answers: a request to it waits until it is cancelled.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/ports.h"

namespace korvane::testing {

class StallingRegistry {
 public:
  StallingRegistry() {
    fd_ = BindLoopback(port_);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_++;
        conns_.push_back(c);
      }
    });
  }
  ~StallingRegistry() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : conns_) close(c);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace korvane::testing

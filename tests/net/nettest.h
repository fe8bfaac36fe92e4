// Shared pieces of the network package tests: log capture and kernel state
// read back with ip(8).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/netns.h"
#include "common/service.h"
#include "net/link/garp.h"
#include "net/link/iface.h"

namespace korvane::net {

// Collects the logger's lines (messages only) for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(testing::ParseLogLine(std::string(l)));
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<testing::LogLine> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Messages at level, in order.
  std::vector<std::string> Messages(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.Level == level) out.push_back(l.Msg);
    return out;
  }
  int Count(const std::string& level, const std::string& msg) {
    int n = 0;
    for (const auto& m : Messages(level)) n += m == msg;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<testing::LogLine> lines_;
};

// An announcer whose series do not wait: each pause is recorded instead. The
// destructor waits for running series (then the announcer joins them).
class FastGARPs {
 public:
  FastGARPs() = default;
  ~FastGARPs() { Garps.WaitIdle(std::chrono::seconds(60)); }
  std::vector<std::chrono::nanoseconds> Pauses() {
    std::lock_guard<std::mutex> g(mu_);
    return pauses_;
  }
  // The netlink-backed Iface of ifName, announcing through garps.
  base::Result<std::shared_ptr<link::Iface>> NewIface(const std::string& ifName) {
    return link::NewDefaultIface(ifName, Garps);
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pauses_;

 public:
  link::Announcer Garps{[this](const base::Context&, std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(mu_);
    pauses_.push_back(d);
    return true;
  }};
};

// One line per address of dev: "10.200.0.7/24 brd 10.200.0.255".
inline std::string IPv4Addrs(const std::string& dev) {
  return testing::ShOut("ip -4 -o addr show dev " + dev +
                        " | sed -E 's/.* inet ([^ ]+)( brd ([^ ]+))?.*/\\1 brd \\3/'");
}
inline std::string DefaultRoutes() { return testing::ShOut("ip -4 route show default"); }
inline bool LinkIsUp(const std::string& dev) {
  return testing::ShOut("ip -o link show dev " + dev).find(",UP") != std::string::npos ||
         testing::ShOut("ip -o link show dev " + dev).find("<UP") != std::string::npos;
}
inline std::string TCPRecvBuf() { return testing::ReadFile("/proc/sys/net/ipv4/tcp_rmem"); }

}  // namespace korvane::net

// Traceroute diagnostics towards a peer in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/net.h"

namespace korvane::net {
namespace {

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

class Traceroute : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = "kvtr" + std::to_string(getpid());
    // This process gets a fresh network namespace; the peer lives in a named one.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(Sh("ip netns add " + peer_));
    ASSERT_TRUE(Sh("ip link add kva type veth peer name kvb netns " + peer_));
    ASSERT_TRUE(Sh("ip addr add 192.0.2.1/24 dev kva && ip link set kva up && ip link set lo up"));
    ASSERT_TRUE(Sh("ip -n " + peer_ + " addr add 192.0.2.2/24 dev kvb && ip -n " + peer_ +
                   " link set kvb up && ip -n " + peer_ + " link set lo up"));
    log::SetSink([this](std::string_view l) { lines_.emplace_back(l); });
    log::SetLevel(log::Level::Debug);
  }
  void TearDown() override {
    log::SetSink(nullptr);
    Sh("ip netns del " + peer_);
  }
  bool Logged(const std::string& needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string peer_;
  std::vector<std::string> lines_;
};

TEST_F(Traceroute, ReachesAPeerOneHopAwayGivenHostAndPort) {
  LogTraceroute("192.0.2.2:5000");
  EXPECT_TRUE(Logged("msg=\"Traceroute to destination address 192.0.2.2\""));
  EXPECT_TRUE(Logged("msg=\"Traceroute -- Addr 192.0.2.2, TTL 1, ElapsedTime ")) << ::testing::PrintToString(lines_);
  EXPECT_FALSE(Logged("TTL 2")) << "the destination answered at the first hop";
}

TEST_F(Traceroute, UnresolvableNameFallsBackToDnsServers) {
  SetSysNetConfig({"192.0.2.2", "not-an-ip"}, {}, {});
  std::vector<std::string> traced;
  auto saved = DoTraceroute;
  DoTraceroute = [&](const std::string& d) { traced.push_back(d); };
  LogTraceroute("no-such-host.invalid:5000");
  DoTraceroute = saved;
  SetSysNetConfig({}, {}, {});
  EXPECT_TRUE(Logged("level=error msg=\"Failed to resolve endpoint no-such-host.invalid. Err "));
  EXPECT_TRUE(Logged("msg=\"Traceroute to DNS server 192.0.2.2\""));
  EXPECT_TRUE(Logged("level=error msg=\"Invalid DNS IP not-an-ip.\""));
  EXPECT_EQ(traced, std::vector<std::string>{"192.0.2.2"});
}

}  // namespace
}  // namespace korvane::net

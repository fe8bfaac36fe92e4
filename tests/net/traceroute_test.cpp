// Traceroute diagnostics towards a peer in a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "net/net.h"

namespace korvane::net {
namespace {

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A network that only traces (through doTrace); it configures nothing.
Deps TraceDeps(std::function<void(const std::string&)> doTrace) {
  Deps d;
  d.DoTraceroute = std::move(doTrace);
  return d;
}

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
  Network network(TraceDeps(doDefaultTraceroute));
  network.LogTraceroute("192.0.2.2:5000");
  EXPECT_TRUE(Logged("msg=\"Traceroute to destination address 192.0.2.2\""));
  EXPECT_TRUE(Logged("msg=\"Traceroute -- Addr 192.0.2.2, TTL 1, ElapsedTime ")) << ::testing::PrintToString(lines_);
  EXPECT_FALSE(Logged("TTL 2")) << "the destination answered at the first hop";
}

// The raw socket sees every ICMP message of the namespace: echo replies to a
// ping running at the same time must not end the trace, and each hop takes
// the router's error message that quotes its own probe.
TEST_F(Traceroute, OnlyItsOwnProbesAnswerIt) {
  // The router forwards, and answers every probe (no ICMP rate limit in its namespace).
  ASSERT_TRUE(Sh("ip netns exec " + peer_ + " sysctl -q -w net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0"));
  ASSERT_TRUE(Sh("ip -n " + peer_ + " route add unreachable 198.51.100.0/24"));
  ASSERT_TRUE(Sh("ip route add 198.51.100.0/24 via 192.0.2.2"));

  // Unrelated traffic: echo requests to the router, answered all along.
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    base::UniqueFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.2", &to.sin_addr);
    for (uint16_t seq = 1; !stop; ++seq) {
      uint8_t m[8] = {8, 0, 0, 0, 0x42, 0x42, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
      uint32_t sum = 0;
      for (int i = 0; i < 8; i += 2) sum += static_cast<uint32_t>(m[i] << 8 | m[i + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      m[2] = static_cast<uint8_t>(~sum >> 8);
      m[3] = static_cast<uint8_t>(~sum);
      sendto(fd.get(), m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  RunTraceroute("198.51.100.1", 3, std::chrono::seconds(5));
  stop = true;
  pinger.join();
  for (int ttl = 1; ttl <= 3; ++ttl) {
    EXPECT_TRUE(Logged("msg=\"Traceroute -- Addr 192.0.2.2, TTL " + std::to_string(ttl) + ", ElapsedTime "))
        << ::testing::PrintToString(lines_);
  }
  EXPECT_FALSE(Logged("No Response")) << ::testing::PrintToString(lines_);
}

TEST_F(Traceroute, UnresolvableNameFallsBackToDnsServers) {
  std::vector<std::string> traced;
  Network network(TraceDeps([&](const std::string& d) { traced.push_back(d); }));
  network.SetSysNetConfig({"192.0.2.2", "not-an-ip"}, {}, {});
  network.LogTraceroute("no-such-host.invalid:5000");
  EXPECT_TRUE(Logged("level=error msg=\"Failed to resolve endpoint no-such-host.invalid. Err "));
  EXPECT_TRUE(Logged("msg=\"Traceroute to DNS server 192.0.2.2\""));
  EXPECT_TRUE(Logged("level=error msg=\"Invalid DNS IP not-an-ip.\""));
  EXPECT_EQ(traced, std::vector<std::string>{"192.0.2.2"});
}

}  // namespace
}  // namespace korvane::net

// The network-namespace harness itself: what the network tests rely on.
#include <gtest/gtest.h>
#include <linux/if_ether.h>

#include <fstream>

#include "common/netns.h"

namespace korvane::testing {
namespace {

TEST(NetnsHarness, VmInterfacesPeerDnsmasqAndPrivateResolver) {
  VMNet net(VMNet::Options{.Ifaces = 2});
  // The vm sees lo, eth0, eth1 with indexes 1..3, the eths down, with fixed MACs.
  std::string links = ShOut("ip -o link");
  EXPECT_NE(links.find("1: lo:"), std::string::npos) << links;
  EXPECT_NE(links.find("2: eth0@"), std::string::npos) << links;
  EXPECT_NE(links.find("3: eth1@"), std::string::npos) << links;
  EXPECT_NE(links.find(VMNet::VMMac(1)), std::string::npos) << links;
  EXPECT_EQ(ShOut("ip -o link show up | grep -c eth"), "0\n");
  EXPECT_EQ(ShOut("ip -o addr show | grep -c 10.200"), "0\n") << "peer addresses stay in the peer namespace";
  EXPECT_NE(net.InPeerOut("ip -o addr").find("10.200.1.1/24"), std::string::npos);

  // The resolver file is the test's own.
  WriteFile("/etc/resolv.conf", "nameserver 192.0.2.53\n");
  EXPECT_EQ(ReadFile(ResolvConfBacking()), "nameserver 192.0.2.53\n");

  // Traffic reaches the peer once the vm's end is up.
  ASSERT_TRUE(Sh("ip addr add 10.200.0.2/24 dev eth0 && ip link set eth0 up"));
  auto cap = net.Capture(0, ETH_P_ARP);
  Sh("bash -c \"echo x > /dev/udp/10.200.0.1/9\"");
  EXPECT_TRUE(cap->WaitCount(1, std::chrono::seconds(10))) << "ARP from eth0 seen on peer0";

  auto dnsmasq = net.StartDnsmasq(1);
  EXPECT_TRUE(dnsmasq.Running());
}

TEST(NetnsHarness, EachNetworkIsFresh) {
  { VMNet net; ASSERT_TRUE(Sh("ip addr add 10.200.0.2/24 dev eth0")); }
  VMNet net;
  EXPECT_EQ(ShOut("ip -o addr show dev eth0 | grep -c 10.200.0.2"), "0\n");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "");
}

}  // namespace
}  // namespace korvane::testing

// The netlink-backed Iface against real links of a vm namespace wired to a
// peer namespace: Up's three outcomes, Down, and Configure's kernel state.
#include <gtest/gtest.h>
#include <linux/if.h>

#include <atomic>
#include <thread>

#include "net/link/iface.h"
#include "net/nettest.h"

namespace korvane::net::link {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sh;
using testing::ShOut;
using testing::VMNet;

std::shared_ptr<Iface> MustIface(FastGARPs& garps, const std::string& name) {
  auto i = garps.NewIface(name);
  if (!i.ok()) throw std::runtime_error(i.error().Text());
  return *i;
}

IfaceConfig Config(const std::string& cidr, std::vector<std::string> dns = {},
                         std::vector<std::string> search = {}, std::string gw = "") {
  IfaceConfig c;
  c.Addresses.push_back({*base::ParseCIDR(cidr), {}, {}});
  for (const auto& d : dns) c.DNSServers.push_back(*base::IP::Parse(d));
  c.DNSSearchList = std::move(search);
  if (!gw.empty()) c.Routers.push_back(*base::IP::Parse(gw));
  return c;
}

TEST(NewIface, RecordsTheLinkOrFailsForAMissingOne) {
  VMNet net;
  FastGARPs garps;
  auto iface = MustIface(garps, "eth0");
  EXPECT_EQ(iface->GetIfaceName(), "eth0");
  LinkRecord link = iface->GetLink();
  EXPECT_EQ(link.Name, "eth0");
  EXPECT_EQ(link.Index, 2);
  EXPECT_EQ(link.HardwareAddr, VMNet::VMMacBytes(0));
  EXPECT_EQ(link.RawFlags & IFF_UP, 0u);

  auto missing = garps.NewIface("eth7");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "Link not found");
  EXPECT_TRUE(base::IsNotFound(missing.error()));
}

TEST(IfaceUp, BringsTheLinkUpAndWaitsUntilItRuns) {
  VMNet net;
  FastGARPs garps;
  auto iface = MustIface(garps, "eth0");
  ASSERT_FALSE(iface->Up(60s)) << "peer0 is up, so eth0 gets its carrier";
  std::string flags = ShOut("ip -o link show dev eth0");
  EXPECT_NE(flags.find(",UP,LOWER_UP>"), std::string::npos) << flags;
  EXPECT_NE(flags.find("state UP"), std::string::npos) << flags;

  // Down sets it administratively down again.
  ASSERT_FALSE(iface->Down());
  EXPECT_FALSE(LinkIsUp("eth0"));
}

TEST(IfaceUp, TrustsTheRecordedFlagsOfALinkAlreadyRunning) {
  VMNet net(VMNet::Options{.VmLinksUp = true});
  FastGARPs garps;
  // Wait for the carrier so the record shows up and running.
  std::shared_ptr<Iface> iface;
  for (int i = 0; i < 1000; ++i) {
    iface = MustIface(garps, "eth0");
    if ((iface->GetLink().RawFlags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(iface->GetLink().RawFlags & (IFF_UP | IFF_RUNNING), unsigned(IFF_UP | IFF_RUNNING));
  ASSERT_TRUE(Sh("ip link set eth0 down"));
  // Nothing is changed and nothing waited for, even with no time at all.
  EXPECT_FALSE(iface->Up(0ns));
  EXPECT_FALSE(LinkIsUp("eth0"));
}

TEST(IfaceUp, TimesOutWithoutCarrierAndIgnoresOtherLinks) {
  VMNet net(VMNet::Options{.PeerLinksUp = false});
  // eth10 comes up and running during the wait: its name only starts like eth1's.
  ASSERT_TRUE(Sh("ip link add eth1 type veth peer name eth1p && ip link add eth10 type veth peer name eth10p && "
                 "ip link set eth10p up"));
  FastGARPs garps;
  auto iface = MustIface(garps, "eth1");
  std::atomic<bool> done{false};
  std::thread other([&] {
    // Once eth1 is administratively up, Up is subscribed and waiting.
    while (!done && !LinkIsUp("eth1")) std::this_thread::sleep_for(5ms);
    Sh("ip link set eth10 up");
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = iface->Up(3s);
  done = true;
  other.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "timedout waiting for link eth1 to come up");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(LinkIsUp("eth1")) << "the link was set up before the wait";
  // eth10 did come up and run (its carrier may show a moment after the wait).
  bool eth10Running = false;
  for (int i = 0; i < 1000 && !eth10Running; ++i) {
    eth10Running = ShOut("ip -o link show dev eth10").find("LOWER_UP") != std::string::npos;
    if (!eth10Running) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(eth10Running);

  // A link deleted since its record was taken cannot be set up.
  ASSERT_TRUE(Sh("ip link del eth1"));
  base::Error gone = iface->Up(1s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Text().rfind("Failed to bring up iface eth1. Err ", 0), 0u) << gone.Text();
  EXPECT_TRUE(base::Is(gone, gone.Unwrap())) << "the cause stays reachable";
}

class IfaceConfigure : public ::testing::Test {
 protected:
  VMNet net_{VMNet::Options{.Ifaces = 2}};
  LogCapture logs_;
  FastGARPs garps_;  // destroyed first: waits for the series while logs are captured
};

TEST_F(IfaceConfigure, AddressWithBroadcastResolverFileAndDefaultRouteWithSource) {
  auto iface = MustIface(garps_, "eth0");
  ASSERT_FALSE(iface->Up(60s));
  ASSERT_FALSE(iface->Configure(
      Config("10.200.0.7/24", {"10.0.0.2", "10.0.0.3"}, {"a.example", "b.example"}, "10.200.0.1")));
  EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.2\nnameserver 10.0.0.3\nsearch a.example b.example\n");
  EXPECT_EQ(DefaultRoutes(), "default via 10.200.0.1 dev eth0 src 10.200.0.7 \n");

  // The same configuration again (a host repeating its request) succeeds and
  // changes nothing; a new gateway replaces the interface's default route.
  ASSERT_FALSE(iface->Configure(Config("10.200.0.7/24", {"10.0.0.2"}, {}, "10.200.0.1")));
  ASSERT_FALSE(iface->Configure(Config("10.200.0.7/24", {}, {}, "10.200.0.254")));
  EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n");
  EXPECT_EQ(DefaultRoutes(), "default via 10.200.0.254 dev eth0 src 10.200.0.7 \n");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "") << "no servers and no domains: an empty file";

  // Without routers the default route is left alone, whatever the interface.
  auto eth1 = MustIface(garps_, "eth1");
  ASSERT_FALSE(eth1->Up(60s));
  ASSERT_FALSE(eth1->Configure(Config("10.200.1.9/16", {"10.0.0.4"})));
  EXPECT_EQ(IPv4Addrs("eth1"), "10.200.1.9/16 brd 10.200.255.255\n");
  EXPECT_EQ(DefaultRoutes(), "default via 10.200.0.254 dev eth0 src 10.200.0.7 \n");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.4\n");
}

TEST_F(IfaceConfigure, IPv6AddressIsAddedButNeverAnnounced) {
  auto iface = MustIface(garps_, "eth0");
  ASSERT_FALSE(iface->Up(60s));
  ASSERT_FALSE(iface->Configure(Config("fd00:200::7/64", {"fd00::53"})));
  EXPECT_NE(ShOut("ip -6 -o addr show dev eth0").find("fd00:200::7/64"), std::string::npos);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver fd00::53\n");
  ASSERT_TRUE(garps_.Garps.WaitIdle(60s));
  // Every attempt fails and is logged; the series still makes all twelve.
  EXPECT_EQ(logs_.Count("error", "Failed to send GARP. Err Failed to create a GARP packet. Err invalid IPv4 address"),
            12);
  EXPECT_EQ(garps_.Pauses().size(), 12u);
}

TEST_F(IfaceConfigure, FailuresNameTheStepAndKeepWhatWasDone) {
  auto iface = MustIface(garps_, "eth0");
  ASSERT_FALSE(iface->Up(60s));
  struct Case {
    const char* Name;
    IfaceConfig Config;
    std::string Want;
  };
  IfaceConfig oddMask = Config("10.200.0.7/24");
  const uint8_t m[4] = {0xff, 0x00, 0xff, 0x00};
  oddMask.Addresses[0].IPNet.Mask = base::IPMask::FromBytes(m, 4);
  std::vector<Case> cases = {
      {"non-contiguous mask", oddMask,
       "cannot configure eth0 on 10.200.0.7/ff00ff00: invalid network mask ff00ff00"},
      {"gateway outside every subnet", Config("10.200.0.7/24", {}, {}, "192.0.2.1"),
       "could not add gateway 192.0.2.1 for src 10.200.0.7/24 dst 0.0.0.0/0 to interface eth0: Network is "
       "unreachable"},
      {"IPv6 gateway", Config("10.200.0.7/24", {}, {}, "fd00::1"),
       "could not add gateway fd00::1 for src 10.200.0.7/24 dst 0.0.0.0/0 to interface eth0: the gateway and the "
       "source must be IPv4 addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Error err = iface->Configure(c.Config);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.Want);
  }
  // The address of the failed gateway attempts stays.
  EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n");

  // A resolver file that cannot be written.
  ASSERT_TRUE(Sh("mount -o remount,bind,ro /etc/resolv.conf"));
  base::Error err = iface->Configure(Config("10.200.0.8/24", {"10.0.0.2"}));
  ASSERT_TRUE(Sh("mount -o remount,bind,rw /etc/resolv.conf"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "could not write resolv.conf file open /etc/resolv.conf: Read-only file system");

  // A link that vanished since its Iface was made: the lookup's error as is.
  auto eth1 = MustIface(garps_, "eth1");
  ASSERT_TRUE(Sh("ip link del eth1"));
  base::Error gone = eth1->Configure(Config("10.200.1.7/24"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Text(), "Link not found");
}

}  // namespace
}  // namespace korvane::net::link

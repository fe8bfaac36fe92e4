// ApplyNetConfig, ShutdownNet and their error answers in a vm namespace: interface
// matching by index, static entries, the TCP setting, classification of the
// failures.
#include <gtest/gtest.h>
#include <linux/if_ether.h>

#include <algorithm>

#include "base/waitfor.h"
#include "net/dhcp/dhcp.h"
#include "net/dhcp4/client.h"
#include "net/net.h"
#include "net/nettest.h"
#include "api/convert.h"
#include "api/protocol_error.h"

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
constexpr AddressMode ModeDHCP = AddressMode::DHCP;
constexpr AddressMode ModeStatic = AddressMode::Static;
using testing::ReadFile;
using testing::Sh;
using testing::ShOut;
using testing::VMNet;

// What TCPRecvBuf() returns once a request has reached the TCP setting. Tabs and the final newline
// count in the comparison.
constexpr char kTCPWritten[] = "4096\t6291456\t6291456\n";

// The error answer the handlers give for a failure of the network.
std::pair<api::protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  // Type and message come as a pair so that a test can compare both at once. The message may be
  // shorter than err.Text(), since some answers drop the outer context.
  return api::ProtocolError(api::Service::Net, err);
}

// Holds one Network wired to real interfaces and a real DHCP client. Tests that need interfaces
// create their own VMNet, and those that change a dependency build a second Network from
// RealDeps().
class Apply : public ::testing::Test {
 protected:
  // The service's network: real interfaces and lease holders, with
  // announcements that do not wait.
  Deps RealDeps() {
    Deps d;
    // The lambda keeps a pointer to the fixture and uses garps_ when called, so garps_ has to
    // outlive any Network made from these Deps.
    d.NewIface = [this](const std::string& ifName) { return garps_.NewIface(ifName); };
    // Does nothing, so no test sends trace traffic.
    d.DoTraceroute = [](const std::string&) {};
    d.DHCP.NewDHCPClient = dhcp4::Client::New;
    d.DHCP.LeaseClock = &dhcp4::SystemClock();
    return d;
  }
  LogCapture logs_;
  FastGARPs garps_;
  Network network_{RealDeps()};  // destroyed first: its lease holders announce through garps_
};

// Applies the same request twice and expects the same addresses, route and files both times, so a
// repeat neither fails nor adds duplicates.
TEST_F(Apply, StaticOnTwoInterfacesThenTheSameAgain) {
  VMNet net(VMNet::Options{.Ifaces = 2});
  const std::string kernelDefault = TCPRecvBuf();
  // The starting value has to differ, or the later equality would not prove that anything was
  // written.
  ASSERT_NE(kernelDefault, kTCPWritten);
  // The second entry has no gateway, which is why just one default route, through eth0, is
  // expected below.
  std::vector<IfaceSetting> mapping = {{"10.200.0.7/24", "10.200.0.1", ModeStatic}, {"10.200.1.7/24", "", ModeStatic}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first request" : "repeated request");
    auto result = network_.ApplyNetConfig({"10.0.0.2", "10.0.0.3"}, {"a.example", "b.example"}, mapping);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, (std::vector<std::string>{"10.200.0.7/24", "10.200.1.7/24"}));
    EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n");
    EXPECT_EQ(IPv4Addrs("eth1"), "10.200.1.7/24 brd 10.200.1.255\n");
    EXPECT_EQ(DefaultRoutes(), "default via 10.200.0.1 dev eth0 src 10.200.0.7 \n");
    EXPECT_TRUE(LinkIsUp("eth0") && LinkIsUp("eth1"));
    // Rewritten by each interface, each time followed by one options line.
    EXPECT_EQ(ReadFile("/etc/resolv.conf"),
              "nameserver 10.0.0.2\nnameserver 10.0.0.3\nsearch a.example b.example\n\noptions attempts:5");
    EXPECT_EQ(TCPRecvBuf(), kTCPWritten);
  }
  std::vector<std::string> info = logs_.Messages("info");
  // Gives the position of the first match over both rounds, or info.size() when the message is
  // absent.
  auto at = [&](const std::string& m) { return std::find(info.begin(), info.end(), m) - info.begin(); };
  EXPECT_LT(at("Bringing up network interface eth0"), at("Successfully brought up network interface eth0"));
  EXPECT_LT(at("Successfully brought up network interface eth0"),
            at("Configure network interface eth0 with setting &{Addresses:[{IPNet:{IP:10.200.0.7 Mask:ffffff00} "
               "PreferredLifetime:0s ValidLifetime:0s}] DNSServers:[10.0.0.2 10.0.0.3] DNSSearchList:[a.example "
               "b.example] Routers:[10.200.0.1] NTPServers:[]}"));
  // An absent message would give exactly info.size(), so this checks that eth1 was logged at all.
  EXPECT_LT(at("Bringing up network interface eth1"), static_cast<long>(info.size()));
  // One message per request, not per interface: two rounds over two interfaces give 2.
  EXPECT_EQ(std::count(info.begin(), info.end(), "Successfully configured TCP Recv Buffer size"), 2);
}

// Covers fewer entries than interfaces, none at all, and more entries than interfaces. Loopback
// does not use up an entry.
TEST_F(Apply, EntriesGoToNonLoopbackInterfacesByIndex) {
  struct Case {
    const char* Name;
    int Ifaces;
    std::vector<IfaceSetting> Mapping;
    std::vector<std::string> WantCidrs;  // empty with wantErr
    bool WantCountErr;
    std::vector<bool> Configured;  // per vm interface
  };
  // In the last case the call fails, yet eth0 is expected up with an address: the first entry is
  // applied before the second is found to have no interface. Nothing is rolled back.
  const std::vector<Case> cases = {
      {"no entries: nothing touched", 1, {}, {}, false, {false}},
      {"one entry for three interfaces: the lowest index", 3, {{"10.200.0.7/24", "", ModeStatic}},
       {"10.200.0.7/24"}, false, {true, false, false}},
      {"two entries for one interface", 1,
       {{"10.200.0.7/24", "", ModeStatic}, {"10.200.1.7/24", "", ModeStatic}},
       {},
       true,
       {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own VMNet with the wanted number of interfaces, while network_ is one
    // object shared by the cases.
    VMNet net(VMNet::Options{.Ifaces = c.Ifaces});
    auto result = network_.ApplyNetConfig({}, {}, c.Mapping);
    if (c.WantCountErr) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().SameAs(ErrInvalidIfaceMapping())) << "returned itself, not wrapped";
      EXPECT_EQ(ProtocolError(result.error()),
                std::make_pair(api::protocol::ErrorTypeInvalidArgument,
                               std::string("Interface count is less than specified interface config count")));
    } else {
      ASSERT_TRUE(result.ok()) << result.error().Text();
      EXPECT_EQ(*result, c.WantCidrs);
      // An empty result has to encode as an empty JSON array, not as null or a left-out field. The
      // only other successful case returns one address, hence the fixed second string.
      EXPECT_EQ(api::protocol::Encode(api::NetConfigResultOf(*result)), c.WantCidrs.empty() ? R"({"IPCidr":[]})" : R"({"IPCidr":["10.200.0.7/24"]})");
    }
    EXPECT_EQ(TCPRecvBuf(), kTCPWritten) << "written also when entries are left over";
    for (int i = 0; i < c.Ifaces; ++i) {
      EXPECT_EQ(LinkIsUp(VMNet::VMIface(i)), c.Configured[i]) << VMNet::VMIface(i);
      EXPECT_EQ(IPv4Addrs(VMNet::VMIface(i)).empty(), !c.Configured[i]) << VMNet::VMIface(i);
    }
  }
}

// Several cases hold more than one bad field to pin the order of the checks. The first has a bad
// DNS server, gateway and address, and only the DNS server is reported. An address without a
// prefix length, or with one above 32, is refused as well.
TEST_F(Apply, MalformedStaticEntriesAreInvalidArguments) {
  VMNet net;
  struct Case {
    std::vector<std::string> Dns;
    IfaceSetting Entry;
    std::string Want;
  };
  // Checked in this order: DNS servers, gateway, address.
  const std::vector<Case> cases = {
      {{"10.0.0.2", "dns.example"}, {"nonsense", "nonsense", ModeStatic},
       "Invalid DNS server IP dns.example: Invalid ip address format"},
      {{"10.0.0.2"}, {"nonsense", "10.200.0.300", ModeStatic}, "Invalid Gateway IP 10.200.0.300: Invalid ip address format"},
      {{}, {"10.200.0.7", "", ModeStatic}, "Invalid interface IPCidr 10.200.0.7: Invalid ip address format"},
      {{}, {"10.200.0.7/33", "", ModeStatic}, "Invalid interface IPCidr 10.200.0.7/33: Invalid ip address format"},
      {{}, {"", "", ModeStatic}, "Invalid interface IPCidr : Invalid ip address format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    auto result = network_.ApplyNetConfig(c.Dns, {}, {c.Entry});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.Want);
    // The error text names the offending value, but the answer carries just the common cause, the
    // same for each case.
    EXPECT_EQ(ProtocolError(result.error()),
              std::make_pair(api::protocol::ErrorTypeInvalidArgument, std::string("Invalid ip address format")));
  }
  EXPECT_TRUE(LinkIsUp("eth0")) << "the link is brought up before the entry is checked";
  EXPECT_NE(TCPRecvBuf(), kTCPWritten) << "a failed request does not reach the TCP setting";
}

TEST_F(Apply, LinkThatNeverComesUpIsASystemError) {
  // With the peer ends left down, eth0 can be set up but does not come up, so the wait runs into
  // its timeout.
  VMNet net(VMNet::Options{.PeerLinksUp = false});
  Deps deps = RealDeps();
  deps.LinkUpTimeout = 500ms;
  // The timeout is part of Deps, which a Network receives when it is constructed, so the fixture's
  // network_ cannot be used here.
  Network network(deps);
  auto result = network.ApplyNetConfig({}, {}, {{"10.200.0.7/24", "", ModeStatic}});
  ASSERT_FALSE(result.ok());
  const std::string want = "Failed to bring up interface eth0: timedout waiting for link eth0 to come up";
  EXPECT_EQ(result.error().Text(), want);
  // Unlike the invalid-argument answers for static entries, a system error passes its full text
  // on.
  EXPECT_EQ(ProtocolError(result.error()), std::make_pair(api::protocol::ErrorTypeSystem, want));
  // The failure stops the request before the address and the TCP setting, so both are still
  // untouched.
  EXPECT_EQ(IPv4Addrs("eth0"), "");
  EXPECT_NE(TCPRecvBuf(), kTCPWritten);
}

TEST_F(Apply, AGapInInterfaceIndexesIsASystemError) {
  VMNet net(VMNet::Options{.Ifaces = 2});
  // Interfaces are looked up by consecutive index, starting after loopback. Two interfaces remain,
  // so index 2 is asked for, and it no longer exists although eth1 is there at 3.
  ASSERT_TRUE(Sh("ip link del eth0"));  // lo = 1, eth1 = 3: two interfaces
  auto result = network_.ApplyNetConfig({}, {}, {{"10.200.1.7/24", "", ModeStatic}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "Failed to get network interface at index 2: Link not found");
  EXPECT_EQ(ProtocolError(result.error()).first, api::protocol::ErrorTypeSystem);
}

TEST_F(Apply, InterfacesAreMadeThroughTheGivenConstructor) {
  VMNet net;
  std::vector<std::string> asked;
  Deps deps = RealDeps();
  // Records each requested name and then fails, so the test sees both which interfaces are asked
  // for and how the constructor's error is wrapped.
  deps.NewIface = [&](const std::string& name) -> base::Result<std::shared_ptr<link::Iface>> {
    asked.push_back(name);
    return base::New("no such device here");
  };
  Network network(deps);
  auto result = network.ApplyNetConfig({}, {}, {{"10.200.0.7/24", "", ModeStatic}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "Failed to get link by name eth0: no such device here");
  // Exactly one request, for eth0: loopback does not go through the constructor.
  EXPECT_EQ(asked, std::vector<std::string>{"eth0"});
}

// The DHCP options of the first DISCOVER seen in frames (after the magic cookie).
std::vector<uint8_t> DiscoverOptions(const std::vector<testing::FrameCapture::Frame>& frames) {
  for (const auto& f : frames) {
    // The length test comes first, so the fixed offsets below stay inside the frame. Bytes 12 and
    // 13 hold the Ethernet type, 0x0800 for IPv4, and byte 23 the IP protocol, 17 for UDP.
    const auto& b = f.Bytes;
    // Ethernet (14) + IPv4 (20, no options) + UDP (8) + BOOTP (236) + cookie (4).
    if (b.size() < 14 + 20 + 8 + 240 || b[12] != 0x08 || b[13] != 0x00 || b[14 + 9] != 17) continue;
    // The UDP header starts at byte 34 with the source port, so the destination port is in bytes
    // 36 and 37, high byte first.
    if (b[14 + 20 + 2] != 0 || b[14 + 20 + 3] != 67) continue;  // to port 67
    // The options begin at byte 14 + 20 + 8 + 240 = 282, the minimum length accepted above, so the
    // range may be empty but not reversed.
    std::vector<uint8_t> opts(b.begin() + 14 + 20 + 8 + 240, b.end());
    const std::vector<uint8_t> discover = {53, 1, 1};  // message type DISCOVER
    // Searched for anywhere in the options, since their order is not fixed.
    if (std::search(opts.begin(), opts.end(), discover.begin(), discover.end()) != opts.end()) return opts;
  }
  // With no DISCOVER the result is empty, and a search for an option in it finds nothing, so the
  // caller's check fails.
  return {};
}

// Runs one failing request, one that gets a lease, and then the shutdown that gives it back, all
// against a real dnsmasq.
TEST_F(Apply, DHCPEntryLeasesReleasesAndClassifiesItsFailures) {
  VMNet net;
  auto dnsmasq = net.StartDnsmasq(0, {"--dhcp-option=3,10.200.0.1"});
  // Started before both requests, so the first DISCOVER in it can come from the one that fails.
  auto cap = net.Capture(0, ETH_P_IP);

  // A malformed DNS server is found after the exchange; it is an invalid argument.
  auto bad = network_.ApplyNetConfig({"dns.example"}, {}, {{"", "", ModeDHCP}});
  ASSERT_FALSE(bad.ok());
  // The part of the error that reaches the answer: the outer "failed to configure device" prefix
  // is dropped, but the interface and the bad value stay.
  const std::string inner = "getDHCPNetConf failed for interface: eth0 Invalid DNS server IP dns.example: Invalid ip "
                            "address format";
  EXPECT_EQ(bad.error().Text(), "failed to configure device eth0 with dhcp: " + inner);
  EXPECT_EQ(ProtocolError(bad.error()), std::make_pair(api::protocol::ErrorTypeInvalidArgument, inner));
  EXPECT_TRUE(network_.GetDHCPList().empty()) << "a failed holder is not kept";

  const size_t before = network_.GetDHCPList().size();
  auto result = network_.ApplyNetConfig({}, {"corp.example"}, {{"", "", ModeDHCP}});
  ASSERT_TRUE(result.ok()) << result.error().Text() << net.DnsmasqLog(0);
  ASSERT_EQ(result->size(), 1u);
  const std::string cidr = (*result)[0];
  // The server picks the address, so only its network and its prefix length can be checked.
  EXPECT_EQ(cidr.rfind("10.200.0.", 0), 0u) << cidr;
  EXPECT_EQ(cidr.substr(cidr.size() - 3), "/24");
  EXPECT_EQ(network_.GetDHCPList().size(), before + 1);
  EXPECT_EQ(IPv4Addrs("eth0"), cidr + " brd 10.200.0.255\n");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "search corp.example\n\noptions attempts:5");
  EXPECT_EQ(TCPRecvBuf(), kTCPWritten);
  // The lease time asked for: one hour (option 51).
  std::vector<uint8_t> opts = DiscoverOptions(cap->Frames());
  // Code 51, length 4, then the seconds with the high byte first: 0x0e10 is 3600.
  const std::vector<uint8_t> leaseTime = {51, 4, 0x00, 0x00, 0x0e, 0x10};
  EXPECT_NE(std::search(opts.begin(), opts.end(), leaseTime.begin(), leaseTime.end()), opts.end());

  // The prefix length is cut off because the server's leases are searched for the plain address.
  const std::string addr = cidr.substr(0, cidr.find('/'));
  ASSERT_FALSE(network_.ShutdownNet());
  // The address is cleared just before the link goes down: wait for the link.
  auto down = waitFor::WaitFor(base::Context::Background(), []() -> base::Result<bool> { return !LinkIsUp("eth0"); }, 60s, 10ms);
  // WaitFor returns an error if the condition is not met in time, so false means that the link
  // went down.
  EXPECT_FALSE(down);
  // Polled, because the server handles the release on its own time and its list may still show the
  // lease when the link is already down.
  auto gone = waitFor::WaitFor(base::Context::Background(),
      [&]() -> base::Result<bool> { return net.DnsmasqLeases(0).find(addr) == std::string::npos; }, 60s, 20ms);
  EXPECT_FALSE(gone) << "the lease is released at the server: " << net.DnsmasqLeases(0);
  // Shut down again (a second request, then the one at exit): harmless.
  EXPECT_FALSE(network_.ShutdownNet());
  EXPECT_FALSE(network_.ShutdownNet());
}

// No request was applied here, so there is no lease holder to stop; an empty list has to count as
// success each time.
TEST_F(Apply, ShutdownWithoutLeasesSucceedsAgainAndAgain) {
  EXPECT_FALSE(network_.ShutdownNet());
  EXPECT_FALSE(network_.ShutdownNet());
}

TEST(SysNetConfig, RemembersTheLastStoredConfiguration) {
  // Empty Deps are enough because storing and reading a configuration calls none of them.
  Network network(Deps{});  // nothing configured: no interface, no lease, no trace
  EXPECT_TRUE(network.GetSysNetConfig().DNSServers.empty());
  network.SetSysNetConfig({"10.0.0.2"}, {"a.example"}, {{"10.1.2.3/24", "10.1.2.1", ModeStatic}});
  // Each call replaces the whole configuration: the empty search list and the single DHCP entry
  // below show that nothing of the first call is merged in.
  network.SetSysNetConfig({"10.0.0.3"}, {}, {{"", "", ModeDHCP}});
  Config got = network.GetSysNetConfig();
  EXPECT_EQ(got.DNSServers, std::vector<std::string>{"10.0.0.3"});
  EXPECT_TRUE(got.DNSSearchDomains.empty());
  ASSERT_EQ(got.IfaceMapping.size(), 1u);
  EXPECT_EQ(got.IfaceMapping[0].Mode, ModeDHCP);
  EXPECT_EQ(network.GetSysDNSServers(), std::vector<std::string>{"10.0.0.3"});
}

}  // namespace
}  // namespace korvane::net

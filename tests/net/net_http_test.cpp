// "/net/configure" and "/net/shutdown" end to end: the korvane binary runs in
// a vm namespace of the test's own (lo, eth0, eth1 wired to a peer namespace
// with dnsmasq) and the kernel state is read back afterwards.
#include <gtest/gtest.h>
#include <linux/if_ether.h>

#include "base/waitfor.h"
#include "nettest.h"

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Service;
using testing::ShOut;
using testing::VMNet;

// Polls every 20 ms and folds a timeout into false, so callers can wrap it in EXPECT_TRUE. The
// condition's plain bool is lifted into a Result that never carries an error, which leaves the
// timeout as the way to fail.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds timeout = 60s) {
  auto err = waitFor::WaitFor(base::Context::Background(), [&]() -> base::Result<bool> { return cond(); }, timeout, 20ms);
  return !err;
}

// Level and text must both match exactly; a single matching line is enough, however often it was
// logged.
bool Logged(const Service& svc, const std::string& level, const std::string& msg) {
  for (const auto& l : svc.LogLines())
    if (l.Level == level && l.Msg == msg) return true;
  return false;
}

TEST(NetHTTP, StaticConfigureAnnouncesAndAnswersAddresses) {
  VMNet net(VMNet::Options{.Ifaces = 2});
  // The capture is opened before the request because the first announcement leaves as soon as the
  // address is configured.
  auto cap = net.Capture(0, ETH_P_ARP);
  Service svc;
  // Entries are matched to interfaces by position: the first goes to eth0, the second to eth1. The
  // second names no gateway, so the default route stays with eth0.
  auto a = svc.Post("/net/configure", R"({"DNSServers":["10.0.0.2"],"DNSSearchDomains":["corp.example"],
      "IfaceMapping":[{"IPCidr":"10.200.0.7/24","DefaultGateway":"10.200.0.1","Mode":1},
                      {"IPCidr":"10.200.1.7/24","DefaultGateway":"","Mode":1}]})");
  ASSERT_EQ(a.Status, 200) << a.Body << svc.Log();
  EXPECT_EQ(a.Body, R"({"IPCidr":["10.200.0.7/24","10.200.1.7/24"]})");
  EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n");
  EXPECT_EQ(IPv4Addrs("eth1"), "10.200.1.7/24 brd 10.200.1.255\n");
  EXPECT_EQ(DefaultRoutes(), "default via 10.200.0.1 dev eth0 src 10.200.0.7 \n");
  // The blank line arises because the options text starts with its own newline and is appended to
  // a file that already ends in one.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.2\nsearch corp.example\n\noptions attempts:5");
  EXPECT_EQ(TCPRecvBuf(), "4096\t6291456\t6291456\n");
  EXPECT_TRUE(Logged(svc, "info", "Successfully configured network."));
  // The first announcement goes out at once; the series goes on in the background.
  EXPECT_TRUE(cap->WaitFor(
      [](const std::vector<testing::FrameCapture::Frame>& fs) {
        for (const auto& f : fs)
          if (f.Bytes.size() == 60 && f.Bytes[6] == 0x02 && f.Bytes[11] == 0x2c && f.Bytes[38] == 10 &&
              f.Bytes[41] == 7)
            return true;
        return false;
      },
      30s));

  // A host repeating the request gets the same answer.
  auto again = svc.Post("/net/configure", R"({"DNSServers":["10.0.0.2"],"DNSSearchDomains":["corp.example"],
      "IfaceMapping":[{"IPCidr":"10.200.0.7/24","DefaultGateway":"10.200.0.1","Mode":1}]})");
  EXPECT_EQ(again.Status, 200) << again.Body;
  // The answer covers just the interfaces of this request, so eth1's address is not listed
  // although it was configured before.
  EXPECT_EQ(again.Body, R"({"IPCidr":["10.200.0.7/24"]})");

  // Nothing to release: shutdown succeeds, twice.
  EXPECT_EQ(svc.Post("/net/shutdown", "").Status, 200);
  EXPECT_EQ(svc.Post("/net/shutdown", "").Status, 200);
  EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n") << "static addresses stay";
}

TEST(NetHTTP, StaticAndDHCPInOneRequestThenShutdownReleasesTheLease) {
  VMNet net(VMNet::Options{.Ifaces = 2});
  auto dnsmasq = net.StartDnsmasq(1, {"--dhcp-option=3,10.200.1.1", "--dhcp-option=6,10.200.1.53"});
  Service svc;
  auto a = svc.Post("/net/configure", R"({"DNSServers":["10.0.0.2"],"DNSSearchDomains":[],
      "IfaceMapping":[{"IPCidr":"10.200.0.7/24","DefaultGateway":"","Mode":1},{"Mode":0}]})");
  ASSERT_EQ(a.Status, 200) << a.Body << svc.Log() << net.DnsmasqLog(1);
  // The DHCP interface's address comes from dnsmasq's range.
  const std::string prefix = R"({"IPCidr":["10.200.0.7/24","10.200.1.)";
  // This must hold before the address is cut out below, since the offsets there count from the end
  // of the prefix.
  ASSERT_EQ(a.Body.rfind(prefix, 0), 0u) << a.Body;
  const std::string leased = a.Body.substr(prefix.size() - 9, a.Body.find('/', prefix.size()) - prefix.size() + 9);
  // Rebuilding the whole body also checks the /24 and that nothing follows the second address.
  EXPECT_EQ(a.Body, prefix.substr(0, prefix.size() - 9) + leased + R"(/24"]})");
  const int host = std::stoi(leased.substr(leased.rfind('.') + 1));
  EXPECT_GE(host, 50);
  EXPECT_LE(host, 150);

  EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n");
  EXPECT_EQ(IPv4Addrs("eth1"), leased + "/24 brd 10.200.1.255\n");
  // The static entry has no gateway, so the route comes from the lease's router option, with the
  // leased address as source.
  EXPECT_EQ(DefaultRoutes(), "default via 10.200.1.1 dev eth1 src " + leased + " \n");
  // The request's DNS servers replace the offered ones.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.2\n\noptions attempts:5");
  EXPECT_NE(net.DnsmasqLeases(1).find(leased), std::string::npos);
  EXPECT_NE(net.DnsmasqLeases(1).find(VMNet::VMMac(1)), std::string::npos);

  auto down = svc.Post("/net/shutdown", "");
  EXPECT_EQ(down.Status, 200) << down.Body << svc.Log();
  // A DHCP release is not acknowledged, so the server may drop the lease only after the shutdown
  // request was answered; hence the polling.
  EXPECT_TRUE(Eventually([&] { return net.DnsmasqLeases(1).find(leased) == std::string::npos; }))
      << "the lease is gone at the server: " << net.DnsmasqLeases(1) << net.DnsmasqLog(1);
  // The address is cleared just before the link goes down: wait for the link.
  EXPECT_TRUE(Eventually([] { return !LinkIsUp("eth1"); }));
  EXPECT_EQ(IPv4Addrs("eth0"), "10.200.0.7/24 brd 10.200.0.255\n");

  // A second shutdown reaches the released holder again: harmless.
  auto again = svc.Post("/net/shutdown", "");
  EXPECT_EQ(again.Status, 200) << again.Body;
  EXPECT_TRUE(Logged(svc, "info", "Successfully shutdown network."));
}

TEST(NetHTTP, FailuresCarryTheirCodes) {
  VMNet net;
  Service svc;
  struct Case {
    const char* Body;
    std::string Want;
  };
  // The third case fails because it maps two interfaces while this namespace has only eth0. Unlike
  // the success answers, these bodies end in a newline.
  const std::vector<Case> cases = {
      {R"({"IfaceMapping":[{"IPCidr":"10.200.0.7","Mode":1}]})", R"({"type":7,"msg":"Invalid ip address format"})" "\n"},
      {R"({"DNSServers":["dns.example"],"IfaceMapping":[{"IPCidr":"10.200.0.7/24","Mode":1}]})",
       R"({"type":7,"msg":"Invalid ip address format"})" "\n"},
      {R"({"IfaceMapping":[{"IPCidr":"10.200.0.7/24","Mode":1},{"IPCidr":"10.200.1.7/24","Mode":1}]})",
       R"({"type":7,"msg":"Interface count is less than specified interface config count"})" "\n"},
  };
  // The cases share one service, so each rejected request must leave it able to answer the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    auto a = svc.Post("/net/configure", c.Body);
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(a.Body, c.Want);
  }
  // The answer holds only the root cause, the same text for a bad CIDR and a bad DNS server; the
  // log keeps the full chain with the offending value.
  EXPECT_TRUE(Logged(svc, "error",
                     "Failed to apply network configuration. Err Invalid interface IPCidr 10.200.0.7: Invalid ip "
                     "address format"));
}

}  // namespace
}  // namespace korvane::net

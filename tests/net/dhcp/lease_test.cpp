// The lease holder on a vm network of the test's own: real leases from
// dnsmasq (checked on the wire and in dnsmasq's lease file) and a scripted
// server for naks, silence, short leases and changed addresses. Renewal and
// expiry run on a fake clock the test moves; the packets are real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <unistd.h>

#include <future>

#include "base/fd.h"
#include "base/flags.h"
#include "base/waitfor.h"
#include "common/netns.h"
#include "net/dhcp/dhcp.h"
#include "net/dhcp/logger.h"
#include "net/dhcp/testnet.h"
#include "net/dhcp4/fake.h"
#include "net/dhcp4/packet.h"

namespace korvane::net::dhcp {
namespace {

using namespace std::chrono_literals;
using dhcp4::Message;
using dhcp4::testing::FakeClock;
using korvane::testing::FrameCapture;
using testing::ScriptedServer;
using testing::ShellIface;

const std::string kClientID = "02:00:00:0a:1b:2c";  // eth0's hardware address as text
const dhcp4::Bytes kClientIDBytes(kClientID.begin(), kClientID.end());

// A DHCP message in a captured Ethernet frame, with its IPv4/UDP envelope.
struct WireMessage {
  std::vector<uint8_t> DstMAC;
  dhcp4::UDP4 Udp;
  uint8_t Ttl = 0;
  Message Msg;
};
std::vector<WireMessage> ClientMessages(const std::vector<FrameCapture::Frame>& frames) {
  std::vector<WireMessage> out;
  for (const auto& f : frames) {
    if (f.Bytes.size() < 14 + 28) continue;
    std::span<const uint8_t> ip(f.Bytes.data() + 14, f.Bytes.size() - 14);
    auto udp = dhcp4::ParseUDP4(ip);
    if (!udp.ok() || udp->DstPort != 67) continue;
    auto m = Message::FromBytes(udp->Payload);
    if (!m.ok()) continue;
    out.push_back({std::vector<uint8_t>(f.Bytes.begin(), f.Bytes.begin() + 6), *udp, ip[8], *m});
  }
  return out;
}
std::vector<WireMessage> OfType(const std::vector<WireMessage>& all, uint8_t type) {
  std::vector<WireMessage> out;
  for (const auto& w : all)
    if (w.Msg.Type() == type) out.push_back(w);
  return out;
}

class Lease : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool logging = [] {
      // The package's log lines go to standard error for these tests.
      base::FlagSet fs("lease_test", base::FlagErrorHandling::Continue);
      RegisterLogFlags(fs);
      return !fs.Parse({"-logtostderr"});
    }();
    ASSERT_TRUE(logging);
    net_ = std::make_unique<korvane::testing::VMNet>();
    clock_ = std::make_unique<FakeClock>();
    deps_.NewDHCPClient = dhcp4::Client::New;
    deps_.LeaseClock = clock_.get();
  }
  void TearDown() override {
    for (auto& h : holders_) (void)h->Destroy();
    for (auto& h : holders_) EXPECT_TRUE(h->WaitRenewalEnded(60s));
    holders_.clear();  // each joins its renewal task, which reads the clock
    net_.reset();
  }
  base::Result<std::shared_ptr<DHCP>> New(std::shared_ptr<link::Iface> iface, std::shared_ptr<Config> cfg) {
    auto d = NewDHCP(std::move(iface), std::move(cfg), deps_);
    if (d.ok()) holders_.push_back(*d);
    return d;
  }
  // Waits until the renewal task sleeps, and returns how long after `from`.
  dhcp4::Duration NextWake(dhcp4::TimePoint from) {
    auto t = clock_->WaitAnySleeper();
    EXPECT_TRUE(t.has_value()) << "the renewal task does not sleep";
    return t ? *t - from : dhcp4::Duration(-1);
  }

  // A holder bound by `server` with a 20 s lease; its first renewal is due.
  std::shared_ptr<DHCP> BoundWithShortLease(std::shared_ptr<ShellIface> iface) {
    auto start = clock_->Now();
    auto d = New(std::move(iface), nullptr);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    if (!d.ok()) return nullptr;
    EXPECT_EQ(NextWake(start), dhcp4::Duration(10s));
    clock_->Advance(10s);
    return *d;
  }

  std::unique_ptr<korvane::testing::VMNet> net_;
  std::unique_ptr<FakeClock> clock_;
  Deps deps_;  // the real DHCP client on the fake clock
  std::vector<std::shared_ptr<DHCP>> holders_;
};

// Everything a real server sees of one lease, from DISCOVER to RELEASE.
TEST_F(Lease, RealLeaseFromDnsmasqIsRenewedAtHalfTimeAndReleased) {
  auto dnsmasq = net_->StartDnsmasq(0,
                                    {"--dhcp-option=3,10.200.0.1", "--dhcp-option=6,10.200.0.1,10.200.0.2",
                                     "--dhcp-option-force=119,corp.example,lab.example"},
                                    "2m");
  auto capture = net_->Capture(0, ETH_P_IP);
  auto iface = std::make_shared<ShellIface>(0);
  auto cfg = std::make_shared<Config>();
  cfg->LeaseTimeSeconds = 3600;

  // The debug trace and the log lines go to standard error: keep them.
  std::string errPath = net_->Dir() + "/stderr";
  base::UniqueFd saved(dup(2));
  base::UniqueFd errFd(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  dup2(errFd.get(), 2);
  auto start = clock_->Now();
  auto d = New(iface, cfg);
  dup2(saved.get(), 2);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto holder = *d;

  // The lease: an address of dnsmasq's range on the interface, the resolver file.
  base::IPNet ip = holder->IP();
  ASSERT_EQ(ip.PrefixLen(), 24);
  auto v4 = ip.IP.To4();
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)[2], 0);
  EXPECT_GE((*v4)[3], 50);
  EXPECT_LE((*v4)[3], 150);
  EXPECT_NE(iface->Addresses().find(ip.String() + " brd 10.200.0.255"), std::string::npos) << iface->Addresses();
  ASSERT_EQ(iface->Configured.size(), 1u);
  const link::IfaceConfig& conf = iface->Configured[0];
  EXPECT_EQ(conf.Addresses[0].ValidLifetime, 120s) << "the OFFER's lease time";
  EXPECT_EQ(base::Sprintf("{}", conf.Routers), "[10.200.0.1]");
  EXPECT_EQ(conf.DNSSearchList, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(korvane::testing::ReadFile("/etc/resolv.conf"),
            "nameserver 10.200.0.1\nnameserver 10.200.0.2\nsearch corp.example lab.example\n\noptions attempts:5");
  std::string leases = net_->DnsmasqLeases(0);
  EXPECT_NE(leases.find(ip.IP.String()), std::string::npos) << leases;
  EXPECT_NE(leases.find(kClientID), std::string::npos) << leases;

  std::string err = korvane::testing::ReadFile(errPath);
  EXPECT_NE(err.find("Using DHCP Client Identifier 02:00:00:0a:1b:2c"), std::string::npos) << err;
  for (const char* what : {"sent message: DHCPv4 Message {opcode: BootRequest", "received message: DHCPv4 Message {opcode: BootReply"}) {
    auto at = err.find(what);
    ASSERT_NE(at, std::string::npos) << err;
    // "[dhcpv4] 2006/01/02 15:04:05 " before it.
    ASSERT_GE(at, 29u);
    std::string stamp = err.substr(at - 29, 29);
    EXPECT_EQ(stamp.substr(0, 9), "[dhcpv4] ") << stamp;
    EXPECT_EQ(stamp[13], '/');
    EXPECT_EQ(stamp[16], '/');
    EXPECT_EQ(stamp[22], ':');
  }

  // On the wire: DISCOVER and REQUEST, broadcast, with the options given.
  ASSERT_TRUE(capture->WaitFor([](const auto& f) { return OfType(ClientMessages(f), dhcp4::MessageTypeRequest).size() >= 1; }, 30000ms));
  auto wire = ClientMessages(capture->Frames());
  auto discovers = OfType(wire, dhcp4::MessageTypeDiscover);
  auto requests = OfType(wire, dhcp4::MessageTypeRequest);
  ASSERT_EQ(discovers.size(), 1u);
  ASSERT_EQ(requests.size(), 1u);
  for (const auto* w : {&discovers[0], &requests[0]}) {
    EXPECT_EQ(w->DstMAC, std::vector<uint8_t>(6, 0xff));
    EXPECT_EQ(w->Udp.Src, base::IP::V4(0, 0, 0, 0));
    EXPECT_EQ(w->Udp.Dst, dhcp4::kBroadcastIP);
    EXPECT_EQ(w->Udp.SrcPort, 68);
    EXPECT_EQ(w->Ttl, 64);
    EXPECT_EQ(w->Msg.ClientHWAddr, korvane::testing::VMNet::VMMacBytes(0));
    EXPECT_EQ(*w->Msg.Opts.Get(dhcp4::OptionIPAddressLeaseTime), dhcp4::U32Bytes(3600));
    EXPECT_EQ(*w->Msg.Opts.Get(dhcp4::OptionClientIdentifier), kClientIDBytes);
    EXPECT_EQ(*w->Msg.Opts.Get(dhcp4::OptionParameterRequestList), (dhcp4::Bytes{1, 3, 15, 6}));
    EXPECT_EQ(*w->Msg.Opts.Get(dhcp4::OptionMaximumDHCPMessageSize), (dhcp4::Bytes{0x05, 0xdc}));
  }
  EXPECT_EQ(requests[0].Msg.TransactionID, discovers[0].Msg.TransactionID);
  EXPECT_EQ(requests[0].Msg.RequestedIPAddress(), ip.IP);
  EXPECT_EQ(requests[0].Msg.ServerIdentifier(), base::IP::V4(10, 200, 0, 1));

  // Renewal at half of dnsmasq's 2 minutes (not of the 3600 s asked for).
  EXPECT_EQ(NextWake(start), dhcp4::Duration(60s));
  clock_->Advance(60s);
  ASSERT_TRUE(capture->WaitFor([](const auto& f) { return OfType(ClientMessages(f), dhcp4::MessageTypeRequest).size() >= 2; }, 30000ms));
  EXPECT_EQ(NextWake(start), dhcp4::Duration(120s)) << "renewed: the next one half a lease later";
  auto renewal = OfType(ClientMessages(capture->Frames()), dhcp4::MessageTypeRequest)[1];
  EXPECT_FALSE(renewal.Msg.Opts.Has(dhcp4::OptionIPAddressLeaseTime));
  EXPECT_EQ(*renewal.Msg.Opts.Get(dhcp4::OptionClientIdentifier), kClientIDBytes);
  EXPECT_EQ(renewal.Msg.RequestedIPAddress(), ip.IP);
  EXPECT_EQ(renewal.Msg.ServerIdentifier(), base::IP::V4(10, 200, 0, 1));
  EXPECT_EQ(holder->IP().String(), ip.String());
  EXPECT_NE(net_->DnsmasqLog(0).find("DHCPACK(peer0) " + ip.IP.String()), std::string::npos);

  // Destroy: one RELEASE to the server, the lease gone from dnsmasq, the link down.
  ASSERT_FALSE(holder->Destroy());
  EXPECT_TRUE(holder->IP().empty());
  ASSERT_TRUE(capture->WaitFor([](const auto& f) { return !OfType(ClientMessages(f), dhcp4::MessageTypeRelease).empty(); }, 30000ms));
  auto releases = OfType(ClientMessages(capture->Frames()), dhcp4::MessageTypeRelease);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].Udp.Dst, base::IP::V4(10, 200, 0, 1));
  EXPECT_EQ(releases[0].Udp.Src, ip.IP);
  EXPECT_EQ(releases[0].Msg.ClientIPAddr, ip.IP);
  EXPECT_FALSE(releases[0].Msg.IsBroadcast());
  EXPECT_EQ(releases[0].Msg.ServerIdentifier(), base::IP::V4(10, 200, 0, 1));
  EXPECT_TRUE(waitFor::WaitFor(base::Context::Background(), [&]() -> base::Result<bool> { return net_->DnsmasqLeases(0).find(ip.IP.String()) == std::string::npos; }, 30s, 10ms).ok())
      << net_->DnsmasqLeases(0) << net_->DnsmasqLog(0);
  // Destroy returns once the address is cleared; the link goes down right after.
  EXPECT_TRUE(holder->WaitRenewalEnded(30s));
  EXPECT_FALSE(iface->LinkUp());
  EXPECT_FALSE(holder->Status());

  // A second Destroy (a second shutdown) is harmless and sends nothing.
  EXPECT_FALSE(holder->Destroy());
  EXPECT_EQ(iface->Downs(), 1);
}

// Answers that end NewDHCP, with the text the caller gets; nothing is applied.
TEST_F(Lease, OfferAndAnswerFailuresLeaveTheInterfaceUnconfigured) {
  using Spoil = std::function<void(Message&)>;
  struct Case {
    const char* Name;
    Spoil Offer;  // applied to the OFFER
    bool NakRequest;
    const char* Want;
  } cases[] = {
      {"nak with text", nullptr, true,
       "getDHCPNetConf failed for interface: eth0 Failed to get dhcp address: server rejected request with Nak (msg: not yours)"},
      {"no mask", [](Message& m) { m.Opts.Del(dhcp4::OptionSubnetMask); }, false,
       "getDHCPNetConf failed for interface: eth0 failed to convert offer to netconf: no netmask option in response packet"},
      {"holey mask", [](Message& m) { m.Opts.Set(dhcp4::OptionSubnetMask, {255, 0, 255, 0}); }, false,
       "getDHCPNetConf failed for interface: eth0 failed to convert offer to netconf: netmask extracted from OptSubnetMask options is null"},
      {"zero address", [](Message& m) { m.YourIPAddr = {}; }, false,
       "getDHCPNetConf failed for interface: eth0 failed to convert offer to netconf: ip address is null (0.0.0.0)"},
      {"empty search list", [](Message& m) { m.Opts.Set(dhcp4::OptionDNSDomainSearchList, {}); }, false,
       "getDHCPNetConf failed for interface: eth0 failed to convert offer to netconf: dns search list is empty"},
  };
  auto iface = std::make_shared<ShellIface>(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedServer server(*net_, 0, [&](const Message& req, int) -> std::optional<Message> {
      if (req.Type() == dhcp4::MessageTypeDiscover) {
        Message offer = ScriptedServer::Answer(req, dhcp4::MessageTypeOffer, base::IP::V4(10, 200, 0, 77), 600);
        if (c.Offer) c.Offer(offer);
        return offer;
      }
      if (c.NakRequest) {
        Message nak = ScriptedServer::Answer(req, dhcp4::MessageTypeNak, {}, 0);
        nak.Opts.Set(dhcp4::OptionMessage, {'n', 'o', 't', ' ', 'y', 'o', 'u', 'r', 's'});
        return nak;
      }
      return ScriptedServer::Answer(req, dhcp4::MessageTypeAck, base::IP::V4(10, 200, 0, 77), 600);
    });
    auto d = New(iface, nullptr);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.Want);
    EXPECT_TRUE(iface->Configured.empty());
    EXPECT_EQ(iface->Addresses(), "");
    // The default lease time was asked for.
    auto got = server.Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(*got[0].Opts.Get(dhcp4::OptionIPAddressLeaseTime), dhcp4::U32Bytes(7200));
  }
}

// The caller's DNS settings: a bad server fails after the whole exchange;
// good ones and search domains replace what was offered.
TEST_F(Lease, CallerDnsSettings) {
  int acks = 0;
  ScriptedServer server(*net_, 0, [&](const Message& req, int) -> std::optional<Message> {
    uint8_t t = req.Type() == dhcp4::MessageTypeDiscover ? dhcp4::MessageTypeOffer : dhcp4::MessageTypeAck;
    if (t == dhcp4::MessageTypeAck) ++acks;
    Message m = ScriptedServer::Answer(req, t, base::IP::V4(10, 200, 0, 77), 600);
    m.Opts.Set(dhcp4::OptionDomainNameServer, {10, 200, 0, 1});
    return m;
  });
  auto iface = std::make_shared<ShellIface>(0);
  auto bad = std::make_shared<Config>(Config{{"10.0.0.2", "bogus"}, {}, 0});
  auto d = New(iface, bad);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::Is(d.error(), base::ErrInvalidIPAddrFormat()));
  EXPECT_EQ(d.error().Text(), "getDHCPNetConf failed for interface: eth0 Invalid DNS server IP bogus: Invalid ip address format");
  EXPECT_EQ(server.Count(dhcp4::MessageTypeRequest), 1u) << "the exchange ran first";
  EXPECT_TRUE(iface->Configured.empty());
  EXPECT_EQ(bad->LeaseTimeSeconds, 7200u) << "the default is written into the caller's record";

  auto good = std::make_shared<Config>(Config{{"10.0.0.2", "fd00::53"}, {"a.example"}, 0});
  d = New(iface, good);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(korvane::testing::ReadFile("/etc/resolv.conf"),
            "nameserver 10.0.0.2\nnameserver fd00::53\nsearch a.example\n\noptions attempts:5");
  EXPECT_EQ((*d)->IP().String(), "10.200.0.77/24");
}

// Offered search domains reach the resolver file only as host names: a
// server cannot add lines to it.
TEST_F(Lease, OfferedSearchListWithOtherBytesIsIgnored) {
  struct Case {
    std::vector<std::string> Names;
    const char* Resolv;
  } cases[] = {
      {{"corp.example", "lab-1.example"}, "nameserver 10.200.0.1\nsearch corp.example lab-1.example\n\noptions attempts:5"},
      {{"good.example", "evil\nnameserver 6.6.6.6"}, "nameserver 10.200.0.1\n\noptions attempts:5"},
      {{"two words"}, "nameserver 10.200.0.1\n\noptions attempts:5"},
  };
  auto iface = std::make_shared<ShellIface>(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Resolv);
    ScriptedServer server(*net_, 0, [&](const Message& req, int) -> std::optional<Message> {
      uint8_t t = req.Type() == dhcp4::MessageTypeDiscover ? dhcp4::MessageTypeOffer : dhcp4::MessageTypeAck;
      Message m = ScriptedServer::Answer(req, t, base::IP::V4(10, 200, 0, 77), 600);
      m.Opts.Set(dhcp4::OptionDomainNameServer, {10, 200, 0, 1});
      // Labels as sent: one per name, dots inside are bytes of the label.
      dhcp4::Bytes search;
      for (const auto& n : c.Names) {
        search.push_back(static_cast<uint8_t>(n.size()));
        search.insert(search.end(), n.begin(), n.end());
        search.push_back(0);
      }
      m.Opts.Set(dhcp4::OptionDNSDomainSearchList, search);
      return m;
    });
    net_->InVM("ip addr flush dev eth0");
    auto d = New(iface, nullptr);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(korvane::testing::ReadFile("/etc/resolv.conf"), c.Resolv);
    EXPECT_FALSE((*d)->Destroy());
  }
}

// No answer at all: six DISCOVERs 5, 10, 20, 40, 80 s apart, then failure
// after 315 s in all.
TEST_F(Lease, SilentServerFailsAfterSixDiscovers) {
  ScriptedServer server(*net_, 0, [](const Message&, int) { return std::optional<Message>(); });
  auto iface = std::make_shared<ShellIface>(0);
  auto start = clock_->Now();
  auto result = std::async(std::launch::async, [&] { return NewDHCP(iface, nullptr, deps_); });
  const int waits[] = {5, 10, 20, 40, 80, 160};
  for (size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(server.WaitCount(dhcp4::MessageTypeDiscover, n)) << n;
    EXPECT_EQ(server.Count(dhcp4::MessageTypeDiscover), n) << "no early retransmission";
    ASSERT_TRUE(clock_->AdvanceWhenReading(std::chrono::seconds(waits[n - 1]))) << n;
  }
  auto d = result.get();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(),
            "getDHCPNetConf failed for interface: eth0 Failed to get dhcp address: unable to receive an offer: got an "
            "error while the discovery request: no matching response packet received");
  EXPECT_EQ(clock_->Now() - start, dhcp4::Duration(315s));
  EXPECT_EQ(server.Count(dhcp4::MessageTypeDiscover), 6u);
}

// When the renewal task wakes: half the first ACK's lease time (or of the
// configured time when the ACK has none), 60 s after a failed renewal.
TEST_F(Lease, RenewalSchedule) {
  struct Step {
    bool Answer;        // ACK the renewal (else NAK)
    int ExpectNextWake;  // seconds after the previous wake
  };
  struct Case {
    const char* Name;
    uint32_t AckLease;      // in the first ACK (0 = none)
    uint32_t RenewedLease;  // in renewal ACKs
    int FirstWake;
    std::vector<Step> Steps;
  } cases[] = {
      {"no lease time in the ACK: half of the configured 3600 s", 0, 0, 1800, {{true, 1800}}},
      {"600 s: every 300 s, later lease times ignored", 600, 100, 300, {{true, 300}, {true, 300}}},
      {"failed renewal retried after 60 s", 600, 600, 300, {{false, 60}, {true, 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedServer server(*net_, 0, [&](const Message& req, int nth) -> std::optional<Message> {
      if (req.Type() == dhcp4::MessageTypeDiscover)
        return ScriptedServer::Answer(req, dhcp4::MessageTypeOffer, base::IP::V4(10, 200, 0, 77), c.AckLease);
      if (nth == 1) return ScriptedServer::Answer(req, dhcp4::MessageTypeAck, base::IP::V4(10, 200, 0, 77), c.AckLease);
      bool ack = c.Steps[static_cast<size_t>(nth - 2)].Answer;
      return ScriptedServer::Answer(req, ack ? dhcp4::MessageTypeAck : dhcp4::MessageTypeNak, base::IP::V4(10, 200, 0, 77),
                                    c.RenewedLease);
    });
    auto iface = std::make_shared<ShellIface>(0);
    net_->InVM("ip addr flush dev eth0");
    auto start = clock_->Now();
    auto d = New(iface, std::make_shared<Config>(Config{{}, {}, 3600}));
    ASSERT_TRUE(d.ok()) << d.error().Text();
    auto wake = start + std::chrono::seconds(c.FirstWake);
    EXPECT_EQ(NextWake(start), wake - start);
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      clock_->AdvanceTo(wake);
      ASSERT_TRUE(server.WaitCount(dhcp4::MessageTypeRequest, i + 2));
      auto next = wake + std::chrono::seconds(c.Steps[i].ExpectNextWake);
      ASSERT_TRUE(clock_->WaitSleeper(next)) << "step " << i << ": next wake not at +" << c.Steps[i].ExpectNextWake << " s";
      wake = next;
    }
    auto requests = server.Received();
    for (const auto& r : requests) {
      if (r.Type() != dhcp4::MessageTypeRequest) continue;
      EXPECT_EQ(*r.Opts.Get(dhcp4::OptionClientIdentifier), kClientIDBytes);
    }
    EXPECT_FALSE((*d)->Destroy());
    EXPECT_TRUE((*d)->WaitRenewalEnded(30s));
    EXPECT_FALSE((*d)->Status());
  }
}

// A server that stops answering: renewal attempts until the lease time has
// passed, then the interface goes down and Status says why.
TEST_F(Lease, ExpiryBringsTheInterfaceDown) {
  ScriptedServer server(*net_, 0, [](const Message& req, int nth) -> std::optional<Message> {
    if (req.Type() == dhcp4::MessageTypeDiscover)
      return ScriptedServer::Answer(req, dhcp4::MessageTypeOffer, base::IP::V4(10, 200, 0, 77), 20);
    if (nth == 1) return ScriptedServer::Answer(req, dhcp4::MessageTypeAck, base::IP::V4(10, 200, 0, 77), 20);
    return std::nullopt;
  });
  auto iface = std::make_shared<ShellIface>(0);
  auto holder = BoundWithShortLease(iface);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(server.WaitCount(dhcp4::MessageTypeRequest, 2));
  ASSERT_TRUE(clock_->AdvanceWhenReading(5s));  // the renewal's retransmission
  ASSERT_TRUE(server.WaitCount(dhcp4::MessageTypeRequest, 3));
  ASSERT_TRUE(clock_->AdvanceWhenReading(5s));  // lease time over: the exchange ends, then the lease
  ASSERT_TRUE(holder->WaitRenewalEnded(30s));
  EXPECT_TRUE(holder->IP().empty());
  EXPECT_FALSE(iface->LinkUp());
  EXPECT_EQ(holder->Status().Text(),
            "dhcp lease expired couldn't renew it: got an error while processing the request: context deadline exceeded");
  EXPECT_FALSE(holder->Destroy()) << "nothing left to release";
  EXPECT_EQ(server.Count(dhcp4::MessageTypeRelease), 0u);
}

// A renewal answered with another address: the holder gives up and leaves
// the interface as it is; Destroy cannot clear the address and times out.
TEST_F(Lease, AddressMismatchAbandonsTheLease) {
  ScriptedServer server(*net_, 0, [](const Message& req, int nth) -> std::optional<Message> {
    if (req.Type() == dhcp4::MessageTypeDiscover)
      return ScriptedServer::Answer(req, dhcp4::MessageTypeOffer, base::IP::V4(10, 200, 0, 77), 20);
    return ScriptedServer::Answer(req, dhcp4::MessageTypeAck, base::IP::V4(10, 200, 0, nth == 1 ? 77 : 99), 20);
  });
  auto iface = std::make_shared<ShellIface>(0);
  deps_.DestroyTimeout = 200ms;  // Destroy's wait for an address that stays
  auto holder = BoundWithShortLease(iface);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->WaitRenewalEnded(30s));
  EXPECT_EQ(holder->Status().Text(), "ip address mismatch from ack: 10.200.0.99");
  EXPECT_EQ(holder->IP().String(), "10.200.0.77/24");
  EXPECT_TRUE(iface->LinkUp());
  EXPECT_NE(iface->Addresses().find("10.200.0.77/24"), std::string::npos);

  auto err = holder->Destroy();
  EXPECT_TRUE(base::Is(err, waitFor::ErrTimedout())) << err.Text();
  EXPECT_FALSE(holder->Destroy()) << "a second Destroy neither fails nor waits";
  EXPECT_EQ(server.Count(dhcp4::MessageTypeRelease), 0u);
  EXPECT_EQ(iface->Downs(), 0);
}

// An interface without a hardware address sends an empty client identifier.
TEST_F(Lease, EmptyHardwareAddressGivesAnEmptyClientIdentifier) {
  struct NoMAC : ShellIface {
    NoMAC() : ShellIface(0) {}
    link::LinkRecord GetLink() const override {
      link::LinkRecord r = ShellIface::GetLink();
      r.HardwareAddr.clear();
      return r;
    }
  };
  ScriptedServer server(*net_, 0, [](const Message& req, int) -> std::optional<Message> {
    uint8_t t = req.Type() == dhcp4::MessageTypeDiscover ? dhcp4::MessageTypeOffer : dhcp4::MessageTypeAck;
    return ScriptedServer::Answer(req, t, base::IP::V4(10, 200, 0, 77), 600);
  });
  auto d = New(std::make_shared<NoMAC>(), nullptr);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto got = server.Received();
  ASSERT_GE(got.size(), 2u);
  for (const auto& m : got) {
    ASSERT_TRUE(m.Opts.Has(dhcp4::OptionClientIdentifier));
    EXPECT_TRUE(m.Opts.Get(dhcp4::OptionClientIdentifier)->empty());
  }
}

}  // namespace
}  // namespace korvane::net::dhcp

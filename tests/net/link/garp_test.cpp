// Gratuitous ARP: the packet and frame bytes, and the series as it reaches
// the wire of the peer namespace.
#include <gtest/gtest.h>
#include <linux/if_ether.h>

#include <algorithm>
#include <condition_variable>
#include <numeric>
#include <thread>

#include "net/link/garp.h"
#include "net/link/iface.h"
#include "net/nettest.h"

namespace korvane::net::link {
namespace {

using namespace std::chrono_literals;
using testing::Sh;
using testing::FrameCapture;
using testing::VMNet;

std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The announcement of 10.200.0.7 by 02:00:00:0a:1b:2c, as sent on the wire.
const std::vector<uint8_t> kFrame = Hex(
    "ffffffffffff 0200000a1b2c 0806"          // Ethernet: broadcast, sender, ARP
    "0001 0800 06 04 0001"                    // Ethernet/IPv4, lengths 6 and 4, request
    "0200000a1b2c 0ac80007 ffffffffffff 0ac80007"  // sender MAC and IP, target MAC and IP
    "000000000000000000000000000000000000");  // padding to 60 bytes

// Brings eth0 up and configures 10.200.0.7/24 on it, announcing through garps.
base::Error UpAndConfigureEth0(Announcer& garps) {
  auto iface = NewDefaultIface("eth0", garps);
  if (!iface.ok()) return iface.error();
  if (auto err = (*iface)->Up(60s)) return err;
  IfaceConfig config;
  config.Addresses.push_back({*base::ParseCIDR("10.200.0.7/24"), {}, {}});
  return (*iface)->Configure(config);
}

TEST(GARPPacket, FrameBytesAndWhatCannotBeAnnounced) {
  const std::vector<uint8_t> mac = VMNet::VMMacBytes(0);
  auto p = NewGARPPacket(mac, *base::IP::Parse("10.200.0.7"));
  ASSERT_TRUE(p.ok());
  auto frame = GarpFrame(*p);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.end()), kFrame);
  EXPECT_EQ(base::Sprintf("{:+}", *p),
            "{HardwareType:1 ProtocolType:2048 HardwareAddrLength:6 IPLength:4 Operation:1 "
            "SenderHardwareAddr:02:00:00:0a:1b:2c SenderIP:10.200.0.7 TargetHardwareAddr:ff:ff:ff:ff:ff:ff "
            "TargetIP:10.200.0.7}");

  // An IPv4-mapped address is announced as its 4 bytes.
  auto mapped = NewGARPPacket(mac, *base::IP::Parse("::ffff:10.200.0.7"));
  ASSERT_TRUE(mapped.ok());
  auto mappedFrame = GarpFrame(*mapped);
  EXPECT_EQ(std::vector<uint8_t>(mappedFrame.begin(), mappedFrame.end()), kFrame);

  struct Case {
    std::vector<uint8_t> Mac;
    base::IP IP;
    const char* Want;
  };
  for (const auto& c : std::vector<Case>{{mac, *base::IP::Parse("fd00::7"), "invalid IPv4 address"},
                                         {mac, base::IP(), "invalid IPv4 address"},
                                         {{0x02, 0, 0, 0, 0}, *base::IP::Parse("10.0.0.1"), "invalid hardware address"},
                                         {{}, *base::IP::Parse("10.0.0.1"), "invalid hardware address"}}) {
    auto bad = NewGARPPacket(c.Mac, c.IP);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text(), c.Want);
  }
}

TEST(GARPSeries, TwelveFramesOnTheWireWithDoublingPauses) {
  VMNet net;
  LogCapture logs;
  FastGARPs garps;
  auto cap = net.Capture(0, ETH_P_ARP);
  ASSERT_FALSE(UpAndConfigureEth0(garps.Garps));

  auto isGARP = [](const FrameCapture::Frame& f) { return f.Bytes == kFrame; };
  ASSERT_TRUE(cap->WaitFor(
      [&](const std::vector<FrameCapture::Frame>& fs) { return std::count_if(fs.begin(), fs.end(), isGARP) == 12; },
      60s));
  ASSERT_TRUE(garps.Garps.WaitIdle(60s));
  // The pauses the series asks for: 10 ms doubling, also after the last attempt.
  std::vector<std::chrono::nanoseconds> want;
  for (auto d = std::chrono::nanoseconds(10ms); want.size() < 12; d *= 2) want.push_back(d);
  EXPECT_EQ(garps.Pauses(), want);
  EXPECT_EQ(want.back(), 20480ms);
  // Attempts start at 0, 10, 30 ... 20470 ms.
  EXPECT_EQ(std::accumulate(want.begin(), want.end() - 1, std::chrono::nanoseconds(0)), 20470ms);
  EXPECT_EQ(logs.Count("info",
                       "Sent GARP packet {HardwareType:1 ProtocolType:2048 HardwareAddrLength:6 IPLength:4 "
                       "Operation:1 SenderHardwareAddr:02:00:00:0a:1b:2c SenderIP:10.200.0.7 "
                       "TargetHardwareAddr:ff:ff:ff:ff:ff:ff TargetIP:10.200.0.7}"),
            12);
}

TEST(GARPSeries, ConfigureReturnsFirstAndFailedAttemptsDoNotStopTheSeries) {
  VMNet net;
  LogCapture logs;
  // The series blocks after its first attempt until released; after the
  // third pause the interface disappears.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int pauses = 0;
  Announcer garps([&](const base::Context&, std::chrono::nanoseconds) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return released; });
    if (++pauses == 3) Sh("ip link del eth0");
    return true;
  });
  auto cap = net.Capture(0, ETH_P_ARP);
  ASSERT_FALSE(UpAndConfigureEth0(garps)) << "returns while the series waits";
  EXPECT_EQ(garps.Running(), 1);
  EXPECT_TRUE(cap->WaitCount(1, 30s)) << "the first attempt goes out at once";
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(garps.WaitIdle(60s));
  EXPECT_EQ(pauses, 12);
  EXPECT_EQ(logs.Count("error", "Failed to send GARP. Err Failed get interface by name eth0. Err Link not found"), 9);
  EXPECT_EQ(logs.Messages("info").size(), 3u);
}

// At shutdown the announcer ends its series in the middle of a pause (the
// pauses wait on its context) and joins them: Stop does not sit out the
// 41 seconds of a series.
TEST(GARPSeries, StopCutsTheSeriesShortAndJoinsIt) {
  VMNet net;
  LogCapture logs;
  auto cap = net.Capture(0, ETH_P_ARP);
  Announcer garps(GarpSleep);
  ASSERT_FALSE(UpAndConfigureEth0(garps));
  ASSERT_TRUE(cap->WaitCount(1, 30s)) << "the first attempt goes out at once";
  garps.Stop();
  EXPECT_EQ(garps.Running(), 0);
  const size_t sent = logs.Messages("info").size();
  EXPECT_GE(sent, 1u);
  EXPECT_LT(sent, 12u) << "the series was not cut short";
  // Nothing runs any more, and nothing starts after Stop.
  ASSERT_FALSE(UpAndConfigureEth0(garps));
  EXPECT_EQ(garps.Running(), 0);
  EXPECT_EQ(logs.Messages("info").size(), sent);
}

}  // namespace
}  // namespace korvane::net::link

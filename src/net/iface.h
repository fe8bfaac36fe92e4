// The netlink-backed Iface and the gratuitous ARP announcements it sends after
// each configuration.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dhcp/iface.h"

namespace korvane::net {

// Makes the Iface of an interface by name; replaceable (tests substitute
// their own). The default looks the link up through netlink and returns the
// lookup's error unchanged.
extern std::function<base::Result<std::shared_ptr<dhcp::Iface>>(const std::string& ifName)> NewIface;
base::Result<std::shared_ptr<dhcp::Iface>> newDefaultIface(const std::string& ifName);

// Holds the name and the link record captured at creation; no mutable state.
class defaultIfaceImpl : public dhcp::Iface {
 public:
  defaultIfaceImpl(std::string ifName, dhcp::LinkRecord link) : ifName(std::move(ifName)), link(std::move(link)) {}

  base::Error Configure(const dhcp::IfaceConfig& config) override;
  base::Error Down() override;
  std::string GetIfaceName() const override { return ifName; }
  dhcp::LinkRecord GetLink() const override { return link; }
  base::Error Up(std::chrono::nanoseconds timeout) override;

 private:
  std::string ifName;
  dhcp::LinkRecord link;
};

// Replaces the content of path with text (creating it with mode) and flushes
// it to disk.
base::Error writeWholeFile(const std::string& path, const std::string& text, unsigned mode);

// Applies addresses, resolver file and default route to the interface (the
// first half of Configure).
base::Error applyIfaceConfig(const std::string& ifName, const dhcp::IfaceConfig& config);

// ---- gratuitous ARP ----

inline constexpr int kGARPAttempts = 12;
inline constexpr std::chrono::milliseconds kGARPFirstPause{10};

// How the announcement series pauses between attempts; replaceable so tests
// can run the series without waiting (the default sleeps).
extern std::function<void(std::chrono::nanoseconds)> garpSleep;

// An ARP packet (RFC 826) as announced.
struct ARPPacket {
  uint16_t HardwareType = 1;
  uint16_t ProtocolType = 0x0800;
  uint8_t HardwareAddrLength = 6;
  uint8_t IPLength = 4;
  uint16_t Operation = 1;
  std::array<uint8_t, 6> SenderHardwareAddr{};
  std::array<uint8_t, 4> SenderIP{};
  std::array<uint8_t, 6> TargetHardwareAddr{};
  std::array<uint8_t, 4> TargetIP{};
};
void GoPrint(std::string& out, const ARPPacket& p, const base::FmtSpec& spec);

// The announcement of ip by hwaddr; fails for an address that is not IPv4
// (a 16-byte IPv4-mapped one is reduced) or a hardware address shorter than 6 bytes.
base::Result<ARPPacket> newGARPPacket(const std::vector<uint8_t>& hwaddr, const dhcp::IP& ip);
// The 60-byte Ethernet frame carrying p to ff:ff:ff:ff:ff:ff, padded with zeros.
std::array<uint8_t, 60> garpFrame(const ARPPacket& p);

// One announcement of the first address of config on ifName.
base::Error sendGARP(const std::string& ifName, const dhcp::IfaceConfig& config);
// The series: kGARPAttempts attempts, pausing 10 ms, 20 ms, 40 ms ... after each.
void sendGARPs(const std::string& ifName, const dhcp::IfaceConfig& config);

// Runs sendGARPs on a detached thread that owns copies of its arguments.
void startGARPSeries(const std::string& ifName, const dhcp::IfaceConfig& config);

// Number of announcement series still running (tests wait for them to end).
int garpSeriesRunning();
bool waitGARPSeriesDone(std::chrono::nanoseconds timeout);

}  // namespace korvane::net

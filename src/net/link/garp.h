// Gratuitous ARP: after each configuration the primary IPv4 address is
// announced twelve times, at 0, 10, 30, 70 ... 20470 ms, by a series of its
// own. The Announcer owns the series: each runs on a thread it keeps, and
// Stop (at shutdown) ends every pause at once and joins them.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/threads.h"
#include "net/link/link.h"

namespace korvane::net::link {

inline constexpr int kGARPAttempts = 12;
inline constexpr std::chrono::milliseconds kGARPFirstPause{10};

// How a series pauses after an attempt: false when ctx ended the pause (the
// series then stops).
using GARPSleep = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds pause)>;
// The service's pause: the whole of it, unless ctx is done first.
bool GarpSleep(const base::Context& ctx, std::chrono::nanoseconds pause);

class Announcer {
 public:
  explicit Announcer(GARPSleep sleep);
  ~Announcer();  // Stop()
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Starts the series for the first address of config on ifName (after Stop,
  // nothing is started).
  void Start(const std::string& ifName, const IfaceConfig& config);
  // Ends every series (no attempt after the current one) and joins them.
  void Stop();
  // Series still running.
  int Running() const;
  // Waits until no series runs; false when timeout passed first.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

 private:
  GARPSleep sleep_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  int running_ = 0;
  bool stopped_ = false;
  base::ThreadSet series_;  // last: joined before the members the series use go
};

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

// The announcement of ip by hwaddr; fails for an address that is not IPv4
// (a 16-byte IPv4-mapped one is reduced) or a hardware address shorter than 6 bytes.
base::Result<ARPPacket> NewGARPPacket(const std::vector<uint8_t>& hwaddr, const base::IP& ip);
// The 60-byte Ethernet frame carrying p to ff:ff:ff:ff:ff:ff, padded with zeros.
std::array<uint8_t, 60> GarpFrame(const ARPPacket& p);

// One announcement of the first address of config on ifName.
base::Error sendGARP(const std::string& ifName, const IfaceConfig& config);
// The series: kGARPAttempts attempts, pausing 10 ms, 20 ms, 40 ms ... after
// each; ends early when a pause is cut short by ctx.
void sendGARPs(const std::string& ifName, const IfaceConfig& config, const base::Context& ctx, const GARPSleep& sleep);

}  // namespace korvane::net::link

KORVANE_STRUCT_FORMATTER(korvane::net::link::ARPPacket);

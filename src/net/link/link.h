// Package link: the bottom of the guest network. It holds what the network
// configuration (net) and the DHCP lease holder (net/dhcp) share and neither
// owns: the kernel's record of a link, the address configuration of an
// interface, and the interface-control abstraction Iface with its one
// implementation over routing netlink (iface.h), the netlink requests
// themselves (netlink.h), the resolver file (resolv.h) and the gratuitous ARP
// announcements that follow every configuration (garp.h).
//
// Depends on base only. Addresses are base::IP / base::IPNet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/netaddr.h"

namespace korvane::net::link {

// How long a caller lets Up wait for a link to come up and run: the network
// configuration for a static interface, the lease holder before its first
// exchange.
inline constexpr std::chrono::minutes LinkUpTimeout{10};

// What this system reads of the kernel's record of a link (RTM_NEWLINK).
struct LinkRecord {
  std::string Name;
  int Index = 0;
  std::vector<uint8_t> HardwareAddr;  // 6 bytes on Ethernet; may be empty
  uint32_t RawFlags = 0;              // IFF_UP 0x1, IFF_RUNNING 0x40 ...
};

// One interface address. The lifetimes are carried, not applied: addresses
// are added permanent.
struct IfaceAddr {
  base::IPNet IPNet;
  std::chrono::nanoseconds PreferredLifetime{0};
  std::chrono::nanoseconds ValidLifetime{0};
};

// The address configuration Iface::Configure applies. The first address is the
// primary one: announced by ARP and the default route's preferred source.
struct IfaceConfig {
  std::vector<IfaceAddr> Addresses;
  std::vector<base::IP> DNSServers;
  std::vector<std::string> DNSSearchList;
  std::vector<base::IP> Routers;     // the first becomes the default gateway
  std::vector<base::IP> NTPServers;  // carried, not applied
};

// Interface control: bring a link up and down, read its record, apply an
// address configuration.
class Iface {
 public:
  virtual ~Iface() = default;
  // Applies config (addresses, resolver file, default route) and starts the
  // gratuitous ARP announcements in the background; returns before them.
  // config must hold at least one address.
  virtual base::Error Configure(const IfaceConfig& config) = 0;
  // Sets the link administratively down.
  virtual base::Error Down() = 0;
  virtual std::string GetIfaceName() const = 0;
  // The link record captured when the object was made (never refreshed).
  virtual LinkRecord GetLink() const = 0;
  // Sets the link up and waits until the kernel reports it up and running,
  // at most timeout.
  virtual base::Error Up(std::chrono::nanoseconds timeout) = 0;
};

// ---- printing ({} / {:+}) ----

// A duration in the form 1h2m3.5s, 150ms, 0s.
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace korvane::net::link

KORVANE_STRUCT_FORMATTER(korvane::net::link::IfaceAddr);
KORVANE_STRUCT_FORMATTER(korvane::net::link::IfaceConfig);

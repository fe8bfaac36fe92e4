// IPv4 + UDP framing of DHCP messages for a link-layer socket: the client
// has no address yet, so it builds the network and transport headers itself
// and reads whole IPv4 packets back.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/netaddr.h"
#include "net/dhcp4/message.h"

namespace korvane::net::dhcp4 {

inline constexpr uint16_t kClientPort = 68;
inline constexpr uint16_t kServerPort = 67;
inline const base::IP kBroadcastIP = base::IP::V4(255, 255, 255, 255);

// An IPv4 packet (time to live 64, no options) carrying one UDP datagram,
// both checksums filled in. An address that is not IPv4 goes out as 0.0.0.0.
Bytes BuildUDP4(const base::IP& src, const base::IP& dst, uint16_t srcPort, uint16_t dstPort,
                std::span<const uint8_t> payload);

struct UDP4 {
  base::IP Src, Dst;
  uint16_t SrcPort = 0, DstPort = 0;
  std::span<const uint8_t> Payload;  // points into the parsed packet
};

// Checks an IPv4 packet (version, header length and checksum, total length,
// no fragments, protocol UDP, UDP length) and returns its datagram. The UDP
// checksum is not checked: frames looped through virtual links carry it
// unfinished.
base::Result<UDP4> ParseUDP4(std::span<const uint8_t> packet);

// One's complement sum as IPv4 and UDP use it.
uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial = 0);

}  // namespace korvane::net::dhcp4

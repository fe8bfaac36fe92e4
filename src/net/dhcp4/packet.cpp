/*
 * Builds and takes apart IPv4 packets that carry one UDP datagram, in flat byte buffers with
 * big-endian fields. BuildUDP4 computes each checksum only after the bytes it covers are in place.
 * ParseUDP4 works inwards from the fixed header to the UDP length and checks each length before
 * reading the bytes it bounds. The parsed payload is a view, so the caller's buffer must outlive
 * it.
 */
#include "net/dhcp4/packet.h"

#include <array>
#include <cstring>

namespace korvane::net::dhcp4 {

namespace {
constexpr size_t kIPHeaderLen = 20;
constexpr size_t kUDPHeaderLen = 8;
constexpr uint8_t kProtoUDP = 17;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
}  // namespace

// Adds big-endian 16-bit words on top of initial, with an odd last byte taken as the high half of
// a word. Carries are folded until none is left, because one fold can carry again: 0x1ffff gives
// 0x10000, then 1.
uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial) {
  uint64_t sum = initial;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += uint32_t(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

Bytes BuildUDP4(const base::IP& srcIP, const base::IP& dstIP, uint16_t srcPort, uint16_t dstPort,
                std::span<const uint8_t> payload) {
  const std::array<uint8_t, 4> src = srcIP.To4().value_or(std::array<uint8_t, 4>{});
  const std::array<uint8_t, 4> dst = dstIP.To4().value_or(std::array<uint8_t, 4>{});
  const size_t udpLen = kUDPHeaderLen + payload.size();
  const size_t total = kIPHeaderLen + udpLen;
  Bytes pkt(total, 0);
  uint8_t* ip = pkt.data();
  ip[0] = 0x45;  // version 4, 5 words of header
  ip[1] = 0;     // type of service
  Put16(ip + 2, static_cast<uint16_t>(total));
  Put16(ip + 4, 0);  // identification
  Put16(ip + 6, 0);  // flags, fragment offset
  ip[8] = 64;        // time to live
  ip[9] = kProtoUDP;
  std::memcpy(ip + 12, src.data(), 4);
  std::memcpy(ip + 16, dst.data(), 4);
  // Must follow the other header fields and run while bytes 10 and 11 are still zero, since the
  // sum covers them too.
  Put16(ip + 10, InternetChecksum({ip, kIPHeaderLen}));

  uint8_t* udp = ip + kIPHeaderLen;
  Put16(udp, srcPort);
  Put16(udp + 2, dstPort);
  Put16(udp + 4, static_cast<uint16_t>(udpLen));
  std::memcpy(udp + kUDPHeaderLen, payload.data(), payload.size());
  // Pseudo header: addresses, protocol, UDP length.
  uint32_t pseudo = 0;
  pseudo += uint32_t(src[0] << 8 | src[1]) + uint32_t(src[2] << 8 | src[3]);
  pseudo += uint32_t(dst[0] << 8 | dst[1]) + uint32_t(dst[2] << 8 | dst[3]);
  pseudo += kProtoUDP + static_cast<uint32_t>(udpLen);
  uint16_t sum = InternetChecksum({udp, udpLen}, pseudo);
  // In UDP over IPv4 a zero checksum means none was computed, so a computed zero goes out as
  // 0xffff, its equal in one's complement.
  Put16(udp + 6, sum == 0 ? 0xffff : sum);
  return pkt;
}

base::Result<UDP4> ParseUDP4(std::span<const uint8_t> packet) {
  if (packet.size() < kIPHeaderLen) return base::New("IPv4 packet too short");
  const uint8_t* ip = packet.data();
  if ((ip[0] >> 4) != 4) return base::New("not an IPv4 packet");
  size_t ihl = size_t(ip[0] & 0x0f) * 4;
  if (ihl < kIPHeaderLen || ihl > packet.size()) return base::New("invalid IPv4 header length");
  size_t total = Get16(ip + 2);
  if (total < ihl || total > packet.size()) return base::New("invalid IPv4 total length");
  // Summing an intact header together with its stored checksum gives 0xffff, whose complement is
  // 0.
  if (InternetChecksum({ip, ihl}) != 0) return base::New("bad IPv4 header checksum");
  // The mask covers the more-fragments bit and the 13-bit offset. The don't-fragment bit, 0x4000,
  // lies outside it, so such packets pass.
  if ((Get16(ip + 6) & 0x3fff) != 0) return base::New("IPv4 fragment");
  if (ip[9] != kProtoUDP) return base::New("not a UDP packet");
  const uint8_t* udp = ip + ihl;
  size_t avail = total - ihl;
  if (avail < kUDPHeaderLen) return base::New("UDP header truncated");
  size_t udpLen = Get16(udp + 4);
  if (udpLen < kUDPHeaderLen || udpLen > avail) return base::New("invalid UDP length");
  UDP4 d;
  d.Src = base::IP::FromBytes(ip + 12, 4);
  d.Dst = base::IP::FromBytes(ip + 16, 4);
  d.SrcPort = Get16(udp);
  d.DstPort = Get16(udp + 2);
  // Cut by the UDP length and not by the buffer's end, so link-layer padding after the datagram
  // stays out of the payload.
  d.Payload = packet.subspan(ihl + kUDPHeaderLen, udpLen - kUDPHeaderLen);
  return d;
}

}  // namespace korvane::net::dhcp4

// Network addresses as values: an IP address (IPv4 or IPv6), a network mask,
// an address with its mask, and the text form of hardware addresses. One
// type for every package that handles addresses, with the text forms the
// log lines use ({} / {:+}).
//
// Parsing accepts exactly what inet_pton accepts: dotted quads without
// leading zeros for IPv4, RFC 4291 text for IPv6 (an IPv4 tail allowed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace korvane::base {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address; empty when unset.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 or 16 bytes; any other length gives an empty IP.
  static IP FromBytes(const uint8_t* p, size_t n);
  static IP FromBytes(std::span<const uint8_t> b) { return FromBytes(b.data(), b.size()); }
  // An address in text form (dotted IPv4 or IPv6); nullopt if it is neither.
  static std::optional<IP> Parse(std::string_view text);

  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }

  // The 4 bytes of an IPv4 address, also from its 16-byte IPv4-mapped form.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // The 16-byte form (IPv4 as IPv4-mapped); nullopt when empty.
  std::optional<std::array<uint8_t, 16>> To16() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;

  // Dotted form for IPv4 (also IPv4-mapped), RFC 5952 form for IPv6, "<nil>" when empty.
  std::string String() const;

  // Same address, an IPv4 address equal to its IPv4-mapped form.
  bool Equal(const IP& o) const;
  friend bool operator==(const IP& a, const IP& b) { return a.Equal(b); }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// A network mask of 4 or 16 bytes.
class IPMask {
 public:
  IPMask() = default;
  // ones leading one bits out of bits (32 or 128); empty when out of range.
  static IPMask CIDR(int ones, int bits);
  // 4 or 16 bytes; any other length gives an empty mask.
  static IPMask FromBytes(const uint8_t* p, size_t n);

  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }
  // Leading ones of a contiguous mask, or -1 when the mask is not contiguous or empty.
  int Ones() const;
  int Bits() const { return len_ * 8; }
  // Hexadecimal form (ffffff00), "<nil>" when empty.
  std::string String() const;

  friend bool operator==(const IPMask& a, const IPMask& b);

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// An address with its network mask (an interface address: the host address
// is kept, not reduced to the network's).
struct IPNet {
  base::IP IP;
  base::IPMask Mask;

  bool empty() const { return IP.empty(); }
  // Prefix length of the mask, or -1 when it is not contiguous.
  int PrefixLen() const { return Mask.Ones(); }
  // Whether addr lies in this network (IPv4 and IPv4-mapped alike).
  bool Contains(const base::IP& addr) const;
  // "10.1.2.3/24"; a non-contiguous mask prints in hexadecimal; "<nil>" when empty.
  std::string String() const;
};

// "address/prefix" with the host address kept as written (10.1.2.3/24 stays
// 10.1.2.3, not 10.1.2.0). IPv4 addresses get 4-byte masks.
std::optional<IPNet> ParseCIDR(std::string_view text);

// Two lower-case hexadecimal digits per byte, separated by ":"
// (02:00:00:0a:1b:2c); "" for no bytes.
std::string HardwareAddrString(std::span<const uint8_t> b);

// For test failure messages.
std::ostream& operator<<(std::ostream& os, const IP& ip);
std::ostream& operator<<(std::ostream& os, const IPMask& m);

}  // namespace korvane::base

// {} prints an IP and an IPMask in their text form; an IPNet as {IP Mask}.
template <>
struct fmt::formatter<korvane::base::IP> : korvane::base::PlainFormatter {
  format_context::iterator format(const korvane::base::IP& ip, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", ip.String());
  }
};
template <>
struct fmt::formatter<korvane::base::IPMask> : korvane::base::PlainFormatter {
  format_context::iterator format(const korvane::base::IPMask& m, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", m.String());
  }
};
template <>
struct fmt::formatter<korvane::base::IPNet> : korvane::base::StructFormatter {
  format_context::iterator format(const korvane::base::IPNet& n, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), Plus).Field("IP", n.IP).Field("Mask", n.Mask).End();
  }
};

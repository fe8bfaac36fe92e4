// The interface-control abstraction shared by the network configuration (static
// addresses) and the DHCP lease holder: bring a link up and down, read its
// record, and apply an address configuration. The netlink-backed
// implementation lives in net (net::NewIface); tests substitute their own.
//
// Also the small address value types the two packages exchange (IP, IPMask,
// IPNet), with the printing forms used in log lines (%v and %+v).
#pragma once

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"

namespace korvane::dhcp {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address; empty when unset.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t v[4] = {a, b, c, d};
    return FromBytes(v, 4);
  }
  // 4 or 16 bytes; any other length gives an empty IP.
  static IP FromBytes(const uint8_t* p, size_t n) {
    IP ip;
    if (n != 4 && n != 16) return ip;
    std::memcpy(ip.b_.data(), p, n);
    ip.len_ = static_cast<uint8_t>(n);
    return ip;
  }
  // An address in text form (dotted IPv4 or IPv6); nullopt if it is neither.
  static std::optional<IP> Parse(std::string_view text) {
    std::string s(text);
    uint8_t buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
    return std::nullopt;
  }

  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }

  // The 4 bytes of an IPv4 address, also from its 16-byte IPv4-mapped form.
  std::optional<std::array<uint8_t, 4>> To4() const {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::array<uint8_t, 4> v{};
    if (len_ == 4) {
      std::memcpy(v.data(), b_.data(), 4);
      return v;
    }
    if (len_ == 16 && std::memcmp(b_.data(), kMapped, 12) == 0) {
      std::memcpy(v.data(), b_.data() + 12, 4);
      return v;
    }
    return std::nullopt;
  }
  bool IsUnspecified() const {
    for (size_t i = 0; i < len_; ++i)
      if (b_[i] != 0) return false;
    return len_ != 0;
  }

  // Dotted form for IPv4 (also IPv4-mapped), RFC 5952 form for IPv6, "<nil>" when empty.
  std::string String() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (auto v4 = To4()) {
      inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
      return buf;
    }
    if (len_ == 16) {
      inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
      return buf;
    }
    return "<nil>";
  }

  // Same address, comparing an IPv4 address equal to its IPv4-mapped form.
  bool Equal(const IP& o) const {
    auto a = To4(), b = o.To4();
    if (a || b) return a && b && *a == *b;
    return len_ == o.len_ && std::memcmp(b_.data(), o.b_.data(), len_) == 0;
  }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// A network mask of 4 or 16 bytes.
class IPMask {
 public:
  IPMask() = default;
  // ones leading one bits out of bits (32 or 128); empty when out of range.
  static IPMask CIDR(int ones, int bits) {
    IPMask m;
    if ((bits != 32 && bits != 128) || ones < 0 || ones > bits) return m;
    m.len_ = static_cast<uint8_t>(bits / 8);
    for (int i = 0; i < m.len_; ++i) {
      int n = ones - 8 * i;
      m.b_[i] = n >= 8 ? 0xff : n <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - n));
    }
    return m;
  }
  static IPMask FromBytes(const uint8_t* p, size_t n) {
    IPMask m;
    if (n != 4 && n != 16) return m;
    std::memcpy(m.b_.data(), p, n);
    m.len_ = static_cast<uint8_t>(n);
    return m;
  }
  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }
  // Leading ones of a contiguous mask, or -1 when the mask is not contiguous or empty.
  int Ones() const {
    if (len_ == 0) return -1;
    int ones = 0;
    size_t i = 0;
    for (; i < len_ && b_[i] == 0xff; ++i) ones += 8;
    if (i < len_) {
      uint8_t v = b_[i];
      while (v & 0x80) {
        ++ones;
        v = static_cast<uint8_t>(v << 1);
      }
      if (v != 0) return -1;
      for (++i; i < len_; ++i)
        if (b_[i] != 0) return -1;
    }
    return ones;
  }
  int Bits() const { return len_ * 8; }
  // Hexadecimal form (ffffff00), "<nil>" when empty.
  std::string String() const {
    if (len_ == 0) return "<nil>";
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len_; ++i) {
      s += kHex[b_[i] >> 4];
      s += kHex[b_[i] & 0xf];
    }
    return s;
  }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// An interface address with its network mask.
struct IPNet {
  IP ip;
  IPMask mask;

  bool empty() const { return ip.empty(); }
  // Prefix length of the mask, or -1 when it is not contiguous.
  int PrefixLen() const { return mask.Ones(); }
  // "10.1.2.3/24"; a non-contiguous mask prints in hexadecimal; "<nil>" when empty.
  std::string String() const {
    if (ip.empty()) return "<nil>";
    int ones = mask.Ones();
    return ip.String() + "/" + (ones >= 0 ? std::to_string(ones) : mask.String());
  }
};

// "address/prefix" with the host address kept as written (10.1.2.3/24 stays
// 10.1.2.3, not 10.1.2.0). IPv4 addresses get 4-byte masks.
inline std::optional<IPNet> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int ones = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    ones = ones * 10 + (c - '0');
  }
  int bits = static_cast<int>(ip->size()) * 8;
  if (ones > bits) return std::nullopt;
  return IPNet{*ip, IPMask::CIDR(ones, bits)};
}

// One interface address. The lifetimes are carried, not applied: addresses
// are added permanent.
struct IfaceAddr {
  dhcp::IPNet IPNet;
  std::chrono::nanoseconds PreferredLifetime{0};
  std::chrono::nanoseconds ValidLifetime{0};
};

// The address configuration Iface::Configure applies. The first address is the
// primary one: announced by ARP and the default route's preferred source.
struct IfaceConfig {
  std::vector<IfaceAddr> Addresses;
  std::vector<IP> DNSServers;
  std::vector<std::string> DNSSearchList;
  std::vector<IP> Routers;  // the first becomes the default gateway
  std::vector<IP> NTPServers;  // carried, not applied
};

// What this system reads of the kernel's record of a link (RTM_NEWLINK).
struct LinkRecord {
  std::string Name;
  int Index = 0;
  std::vector<uint8_t> HardwareAddr;  // 6 bytes on Ethernet; may be empty
  uint32_t RawFlags = 0;              // IFF_UP 0x1, IFF_RUNNING 0x40 ...
};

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

// ---- printing (%v / %+v) ----

inline void GoPrint(std::string& out, const IP& ip, const base::FmtSpec&) { out += ip.String(); }
inline void GoPrint(std::string& out, const IPMask& m, const base::FmtSpec&) { out += m.String(); }
inline void GoPrint(std::string& out, const IPNet& n, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("IP", n.ip).Field("Mask", n.mask).End();
}

// A duration in the form 1h2m3.5s, 150ms, 0s.
inline std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000, h = secs / 3600, m = secs / 60 % 60;
  std::string s = sign;
  if (h) s += std::to_string(h) + "h";
  if (h || m) s += std::to_string(m) + "m";
  return s + frac(u % 60000000000ULL, 1000000000) + "s";
}

inline void GoPrint(std::string& out, const IfaceAddr& a, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("IPNet", a.IPNet)
      .Field("PreferredLifetime", DurationString(a.PreferredLifetime))
      .Field("ValidLifetime", DurationString(a.ValidLifetime))
      .End();
}
inline void GoPrint(std::string& out, const IfaceConfig& c, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("Addresses", c.Addresses)
      .Field("DNSServers", c.DNSServers)
      .Field("DNSSearchList", c.DNSSearchList)
      .Field("Routers", c.Routers)
      .Field("NTPServers", c.NTPServers)
      .End();
}

}  // namespace korvane::dhcp

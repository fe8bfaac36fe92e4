/*
 * Keeps addresses and masks as up to 16 bytes plus a length, and converts them from and to text.
 * The length is 0 (empty), 4 or 16, and the other functions branch on it. To4 and To16 bridge the
 * two widths, so equality, printing, the loopback test and network membership treat an IPv4
 * address and its IPv4-mapped form alike. Unusable byte lengths or prefix values give an empty
 * object, while text that does not parse gives nullopt.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <ostream>

#include "base/strings.h"

namespace korvane::base {

namespace {
// The first 12 bytes of ::ffff:a.b.c.d; the four IPv4 bytes follow at offset 12.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return FromBytes(v, 4);
}

IP IP::FromBytes(const uint8_t* p, size_t n) {
  IP ip;
  // Checked before the copy: p is not read for other lengths, and b_ cannot be overrun.
  if (n != 4 && n != 16) return ip;
  std::memcpy(ip.b_.data(), p, n);
  ip.len_ = static_cast<uint8_t>(n);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton wants a NUL-terminated string; an embedded NUL is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  std::array<uint8_t, 4> v{};
  if (len_ == 4) {
    std::memcpy(v.data(), b_.data(), 4);
    return v;
  }
  if (len_ == 16 && std::memcmp(b_.data(), kV4InV6Prefix, 12) == 0) {
    std::memcpy(v.data(), b_.data() + 12, 4);
    return v;
  }
  return std::nullopt;
}

std::optional<std::array<uint8_t, 16>> IP::To16() const {
  std::array<uint8_t, 16> v{};
  if (len_ == 16) {
    std::memcpy(v.data(), b_.data(), 16);
    return v;
  }
  if (len_ == 4) {
    std::memcpy(v.data(), kV4InV6Prefix, 12);
    std::memcpy(v.data() + 12, b_.data(), 4);
    return v;
  }
  return std::nullopt;
}

bool IP::IsUnspecified() const {
  if (len_ == 0) return false;
  for (size_t i = 0; i < len_; ++i)
    if (b_[i] != 0) return false;
  return true;
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  if (len_ != 16) return false;
  for (size_t i = 0; i < 15; ++i)
    if (b_[i] != 0) return false;
  return b_[15] == 1;
}

std::string IP::String() const {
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

bool IP::Equal(const IP& o) const {
  auto a = To4(), b = o.To4();
  // If just one side has an IPv4 form, the addresses differ. Raw bytes are compared when neither
  // has one; two empty addresses are equal, as zero bytes are compared.
  if (a || b) return a && b && *a == *b;
  return len_ == o.len_ && std::memcmp(b_.data(), o.b_.data(), len_) == 0;
}

IPMask IPMask::CIDR(int ones, int bits) {
  IPMask m;
  if ((bits != 32 && bits != 128) || ones < 0 || ones > bits) return m;
  m.len_ = static_cast<uint8_t>(bits / 8);
  for (int i = 0; i < m.len_; ++i) {
    // n is how many one bits are left for byte i. For 20 of 32 it runs 20, 12, 4, -4, giving ff ff
    // f0 00; the cast drops what the shift moves above the low 8 bits.
    int n = ones - 8 * i;
    m.b_[i] = n >= 8 ? 0xff : n <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - n));
  }
  return m;
}

IPMask IPMask::FromBytes(const uint8_t* p, size_t n) {
  IPMask m;
  if (n != 4 && n != 16) return m;
  std::memcpy(m.b_.data(), p, n);
  m.len_ = static_cast<uint8_t>(n);
  return m;
}

int IPMask::Ones() const {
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
    // A one left after the first zero bit means a gap: a0 counts one bit, leaves 40 and fails. ff
    // ff f0 00 gives 16 + 4 = 20, and an all-zero mask gives 0, not -1.
    if (v != 0) return -1;
    for (++i; i < len_; ++i)
      if (b_[i] != 0) return -1;
  }
  return ones;
}

std::string IPMask::String() const {
  if (len_ == 0) return "<nil>";
  return Hex(b_.data(), len_);
}

bool operator==(const IPMask& a, const IPMask& b) {
  return a.len_ == b.len_ && std::memcmp(a.b_.data(), b.b_.data(), a.len_) == 0;
}

bool IPNet::Contains(const base::IP& addr) const {
  if (IP.empty() || Mask.empty() || addr.empty()) return false;
  // Compare in the width of the mask: IPv4 networks carry 4-byte masks, and
  // a 16-byte mask of an IPv4 network covers its IPv4-mapped form.
  const size_t n = Mask.size();
  std::array<uint8_t, 16> a{}, b{};
  if (n == 4) {
    auto x = IP.To4(), y = addr.To4();
    // A 4-byte mask cannot cover a genuine IPv6 address, so such a pair never matches.
    if (!x || !y) return false;
    std::memcpy(a.data(), x->data(), 4);
    std::memcpy(b.data(), y->data(), 4);
  } else {
    // To16 fails just for an empty address, which the first check has excluded, so both results
    // can be dereferenced.
    auto x = IP.To16(), y = addr.To16();
    a = *x;
    b = *y;
  }
  for (size_t i = 0; i < n; ++i)
    if ((a[i] & Mask.data()[i]) != (b[i] & Mask.data()[i])) return false;
  return true;
}

std::string IPNet::String() const {
  if (IP.empty()) return "<nil>";
  int ones = Mask.Ones();
  return IP.String() + "/" + (ones >= 0 ? std::to_string(ones) : Mask.String());
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Three digits keep ones at 999 or less, so the sum below cannot overflow before the range
  // check.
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

std::string HardwareAddrString(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ':';
    AppendHex(s, &b[i], 1);
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const IP& ip) { return os << ip.String(); }
std::ostream& operator<<(std::ostream& os, const IPMask& m) { return os << m.String(); }

}  // namespace korvane::base

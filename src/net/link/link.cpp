/*
 * Turns durations and interface configurations into text; the address formatter passes both
 * lifetimes through DurationString, so they print with units instead of as nanosecond counts.
 */
#include "net/link/link.h"

namespace korvane::net::link {

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // after it, in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    // Adding unit puts a 1 in front that keeps the leading zeros, and substr drops it: 1050 ns
    // leaves rest 50, then "1050", "050" and, trimmed, "1.05µs".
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
  // An hour forces the minutes out even when they are zero: 3600 s gives "1h0m0s".
  if (h || m) s += std::to_string(m) + "m";
  // Taken from u, not secs, to keep the fraction: 3723.5 s leaves 3.5 s and prints "1h2m3.5s".
  return s + frac(u % 60000000000ULL, 1000000000) + "s";
}

}  // namespace korvane::net::link

auto fmt::formatter<korvane::net::link::IfaceAddr>::format(const korvane::net::link::IfaceAddr& a,
                                                         format_context& ctx) const -> format_context::iterator {
  return korvane::base::Struct(ctx.out(), Plus)
      .Field("IPNet", a.IPNet)
      .Field("PreferredLifetime", korvane::net::link::DurationString(a.PreferredLifetime))
      .Field("ValidLifetime", korvane::net::link::DurationString(a.ValidLifetime))
      .End();
}

auto fmt::formatter<korvane::net::link::IfaceConfig>::format(const korvane::net::link::IfaceConfig& c,
                                                           format_context& ctx) const -> format_context::iterator {
  return korvane::base::Struct(ctx.out(), Plus)
      .Field("Addresses", c.Addresses)
      .Field("DNSServers", c.DNSServers)
      .Field("DNSSearchList", c.DNSSearchList)
      .Field("Routers", c.Routers)
      .Field("NTPServers", c.NTPServers)
      .End();
}

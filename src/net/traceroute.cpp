// ICMP echo traceroute: one probe per hop with a rising time-to-live.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"
#include "base/random.h"
#include "net/net.h"

namespace korvane::net {

namespace {

uint16_t Checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string Duration(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  char buf[64];
  if (ns < 1e3) std::snprintf(buf, sizeof buf, "%.0fns", ns);
  else if (ns < 1e6) std::snprintf(buf, sizeof buf, "%gµs", ns / 1e3);
  else if (ns < 1e9) std::snprintf(buf, sizeof buf, "%gms", ns / 1e6);
  else std::snprintf(buf, sizeof buf, "%gs", ns / 1e9);
  return buf;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// What an ICMP message on the raw socket says about one probe.
struct Answer {
  bool Ours = false;   // it answers the probe (identifier, sequence, destination)
  bool Reply = false;  // an echo reply: the destination itself answered
};

// A raw IPv4 ICMP socket delivers every ICMP message the host receives,
// other traces' and pings' included: only an echo reply carrying the probe's
// identifier and sequence number, or an error message (time exceeded,
// unreachable, ...) quoting the probe's own header, answers it.
Answer Match(const uint8_t* pkt, size_t n, uint32_t dst, uint16_t id, uint16_t seq) {
  Answer a;
  if (n < 20) return a;
  const size_t hl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (hl < 20 || n < hl + 8) return a;
  const uint8_t* icmp = pkt + hl;
  switch (icmp[0]) {
    case 0:  // echo reply
      a.Ours = Get16(icmp + 4) == id && Get16(icmp + 6) == seq;
      a.Reply = a.Ours;
      return a;
    case 3:   // destination unreachable
    case 4:   // source quench
    case 5:   // redirect
    case 11:  // time exceeded
    case 12: {  // parameter problem
      // The quoted datagram: its IP header, then the first 8 bytes of our echo request.
      const uint8_t* inner = icmp + 8;
      const size_t rest = n - hl - 8;
      if (rest < 20) return a;
      const size_t ihl = static_cast<size_t>(inner[0] & 0x0F) * 4;
      if (ihl < 20 || rest < ihl + 8 || inner[9] != IPPROTO_ICMP) return a;
      uint32_t innerDst;
      std::memcpy(&innerDst, inner + 16, 4);
      const uint8_t* probe = inner + ihl;
      a.Ours = innerDst == dst && probe[0] == 8 && Get16(probe + 4) == id && Get16(probe + 6) == seq;
      return a;
    }
    default:
      return a;
  }
}

struct Traceroute {
  int MaxTTL;
  std::chrono::milliseconds Timeout;
  base::UniqueFd conn;

  bool trace(const sockaddr_in& dst, uint16_t id, int ttl) {
    if (setsockopt(conn.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      log::Errorf("Failed to set TTL. Err {}", base::SyscallError("setsockopt", errno));
      return false;
    }
    const uint16_t seq = static_cast<uint16_t>(ttl);
    uint8_t msg[8] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                      static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    uint16_t cs = Checksum(msg, sizeof msg);
    msg[2] = static_cast<uint8_t>(cs >> 8);
    msg[3] = static_cast<uint8_t>(cs);
    auto start = std::chrono::steady_clock::now();
    if (sendto(conn.get(), msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) < 0) {
      log::Errorf("Failed to send icmp request. Err {}", base::SyscallError("sendto", errno));
      return false;
    }
    // Read until this probe's answer comes or the hop's time is up; other
    // ICMP traffic is passed over.
    const auto deadline = start + Timeout;
    uint8_t buf[1500];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p = {conn.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) break;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(conn.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) break;
      Answer a = Match(buf, static_cast<size_t>(n), dst.sin_addr.s_addr, id, seq);
      char addr[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
      if (!a.Ours) {
        log::Tracef("Traceroute -- ICMP message from {} is not for TTL {}", std::string(addr), static_cast<int64_t>(ttl));
        continue;
      }
      log::Infof("Traceroute -- Addr {}, TTL {}, ElapsedTime {}", std::string(addr), static_cast<int64_t>(ttl),
                 Duration(std::chrono::steady_clock::now() - start));
      return a.Reply;
    }
    log::Warnf("Traceroute -- No Response, TTL {}", static_cast<int64_t>(ttl));
    return false;
  }

  void Do(const std::string& destination) {
    conn.reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!conn) {
      log::Errorf("ICMP listen packet error {}", base::Errorf("listen ip4:icmp 0.0.0.0: {}", base::Cause(base::SyscallError("socket", errno))));
      return;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    if (inet_pton(AF_INET, destination.c_str(), &dst.sin_addr) != 1) {
      log::Errorf("Failed to send icmp request. Err {}", base::Errorf("invalid IPv4 address {}", destination));
      conn.reset();
      return;
    }
    for (int ttl = 1; ttl <= MaxTTL; ++ttl) {
      const auto id = static_cast<uint16_t>(base::RandomUint64() % 65535);
      if (trace(dst, id, ttl)) break;
    }
    conn.reset();
  }
};

}  // namespace

void RunTraceroute(const std::string& destination, int maxTTL, std::chrono::milliseconds timeout) {
  Traceroute t{maxTTL, timeout, base::UniqueFd()};
  t.Do(destination);
}

void doDefaultTraceroute(const std::string& destination) { RunTraceroute(destination, 15, std::chrono::seconds(2)); }

}  // namespace korvane::net

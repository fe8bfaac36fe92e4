// ICMP echo traceroute: one probe per hop with a rising time-to-live.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "base/log.h"
#include "net/net.h"

namespace korvane::net {

namespace {

std::mutex gRngMu;
std::mt19937_64 gRng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));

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

struct Traceroute {
  int MaxTTL;
  std::chrono::milliseconds Timeout;
  int conn = -1;

  bool trace(const sockaddr_in& dst, uint16_t id, int ttl) {
    if (setsockopt(conn, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      log::Errorf("Failed to set TTL. Err %v", base::SyscallError("setsockopt", errno));
      return false;
    }
    uint8_t msg[8] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                      static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl)};
    uint16_t cs = Checksum(msg, sizeof msg);
    msg[2] = static_cast<uint8_t>(cs >> 8);
    msg[3] = static_cast<uint8_t>(cs);
    auto start = std::chrono::steady_clock::now();
    if (sendto(conn, msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) < 0) {
      log::Errorf("Failed to send icmp request. Err %v", base::SyscallError("sendto", errno));
      return false;
    }
    struct pollfd p = {conn, POLLIN, 0};
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = -1;
    if (poll(&p, 1, static_cast<int>(Timeout.count())) == 1) {
      n = recvfrom(conn, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    }
    if (n < 0) {
      log::Warnf("Traceroute -- No Response, TTL %d", static_cast<int64_t>(ttl));
      return false;
    }
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    // A raw IPv4 socket delivers the IP header first.
    size_t hl = n > 0 ? static_cast<size_t>(buf[0] & 0x0F) * 4 : 0;
    if (static_cast<size_t>(n) < hl + 4) {
      log::Errorf("Failed to parse ICMP response from %s. Err %v", std::string(addr), base::New("message too short"));
      return false;
    }
    log::Infof("Traceroute -- Addr %s, TTL %d, ElapsedTime %s", std::string(addr), static_cast<int64_t>(ttl),
               Duration(std::chrono::steady_clock::now() - start));
    return buf[hl] == 0;
  }

  void Do(const std::string& destination) {
    conn = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (conn < 0) {
      log::Errorf("ICMP listen packet error %v", base::Errorf("listen ip4:icmp 0.0.0.0: %w", base::SyscallError("socket", errno)));
      return;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    if (inet_pton(AF_INET, destination.c_str(), &dst.sin_addr) != 1) {
      log::Errorf("Failed to send icmp request. Err %v", base::Errorf("invalid IPv4 address %s", destination));
      close(conn);
      return;
    }
    for (int ttl = 1; ttl <= MaxTTL; ++ttl) {
      uint16_t id;
      {
        std::lock_guard<std::mutex> g(gRngMu);
        id = static_cast<uint16_t>(gRng() % 65535);
      }
      if (trace(dst, id, ttl)) break;
    }
    close(conn);
  }
};

}  // namespace

void doDefaultTraceroute(const std::string& destination) {
  Traceroute t{15, std::chrono::seconds(2)};
  t.Do(destination);
}

}  // namespace korvane::net

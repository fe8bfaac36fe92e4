// Guest network configuration and shutdown, and traceroute diagnostics.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"

namespace korvane::dhcp {
class DHCP;
struct IfaceConfig;
}  // namespace korvane::dhcp

namespace korvane::net {

// The resolver file (its options line is appended for static interfaces) and
// the kernel's TCP receive buffer sizes.
extern const std::string EtcResolvConfFile;  // /etc/resolv.conf
extern const std::string TCPRecvBufFile;     // /proc/sys/net/ipv4/tcp_rmem
// What is written there: minimum 4096, default and maximum 6 MiB.
extern const std::string tcpRecvBuf;
// "Interface count is less than specified interface config count".
const base::Error& ErrInvalidIfaceMapping();
// How long a configure request waits for each static interface's link to come
// up (10 minutes); tests shorten it.
extern std::chrono::nanoseconds linkUpTimeout;

// Gives the entries of ifaceMapping, in order, to the non-loopback interfaces
// in increasing order of interface index (static address or DHCP lease), then
// sets the TCP receive buffer sizes. Answers the configured addresses.
base::Result<protocol::NetConfigResult> ApplyNetConfig(const std::vector<std::string>& dnsServers,
                                                       const std::vector<std::string>& dnsSearchDomains,
                                                       const std::vector<protocol::IPConfig>& ifaceMapping);
void SetSysNetConfig(const std::vector<std::string>& dnsServers, const std::vector<std::string>& dnsSearchDomains,
                     const std::vector<protocol::IPConfig>& ifaceMapping);
// Releases every DHCP lease taken so far; holders already released are
// harmless to reach again.
base::Error ShutdownNet();
// The last configuration stored by SetSysNetConfig.
protocol::NetConfigSpec GetSysNetConfig();
// Every lease holder made since start, in creation order.
void AddDHCP(std::shared_ptr<dhcp::DHCP> holder);
std::vector<std::shared_ptr<dhcp::DHCP>> GetDHCPList();
// The configuration of a static entry; malformed addresses fail with
// ErrInvalidIPAddrFormat message-wrapped with what was wrong.
base::Result<std::shared_ptr<dhcp::IfaceConfig>> getStaticNetConf(const std::vector<std::string>& dnsServers,
                                                                  const std::vector<std::string>& dnsSearchDomains,
                                                                  const protocol::IPConfig& entry);
std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err);
// Logs a traceroute towards host; never fails.
void LogTraceroute(const std::string& host);

// Runs one trace towards a destination IP address. Replaceable: tests put a
// recorder in its place (LogTraceroute always calls through it).
extern std::function<void(const std::string& destination)> DoTraceroute;
// RunTraceroute with 15 hops and 2 seconds per hop.
void doDefaultTraceroute(const std::string& destination);
// ICMP echo probes with time-to-live 1 to maxTTL, each waiting up to timeout
// for its own answer; stops once the destination answers.
void RunTraceroute(const std::string& destination, int maxTTL, std::chrono::milliseconds timeout);

// The remembered configuration's DNS servers.
std::vector<std::string> GetSysDNSServers();

}  // namespace korvane::net

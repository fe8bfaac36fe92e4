// Package net: the guest network as the service sees it. Network applies a
// configuration request to the VM's interfaces (static addresses itself,
// leases through the lease holders of net/dhcp it creates, keeps and
// destroys), remembers the last configuration, shuts the network down, and
// logs traceroutes when a registry cannot be reached. Its caller's mistakes
// (ErrInvalidIfaceMapping, ErrInvalidIPAddrFormat) are errors of class
// InvalidArgument. Built on net/link (Iface,
// resolver file) and net/dhcp.
//
// Everything Network does to the system goes through the Deps it is made
// with: the service wires the real ones at start-up (main), tests their own,
// so several networks can exist side by side.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/dhcp/dhcp.h"
#include "net/link/link.h"

namespace korvane::net {

// The kernel's TCP receive buffer sizes.
extern const std::string TCPRecvBufFile;  // /proc/sys/net/ipv4/tcp_rmem
// What is written there: minimum 4096, default and maximum 6 MiB.
extern const std::string tcpRecvBuf;
// "Interface count is less than specified interface config count".
const base::Error& ErrInvalidIfaceMapping();

// How an interface gets its address.
enum class AddressMode { DHCP, Static };

// The address settings of one interface.
struct IfaceSetting {
  std::string IPCidr;          // static address with prefix length
  std::string DefaultGateway;  // static gateway; empty: none
  AddressMode Mode = AddressMode::DHCP;
};

// A configuration as a configure request gives it: DNS servers and search
// domains, and one setting per interface in interface order.
struct Config {
  std::vector<std::string> DNSServers;
  std::vector<std::string> DNSSearchDomains;
  std::vector<IfaceSetting> IfaceMapping;
};

struct Deps {
  // Makes the Iface of an interface by name (link::newDefaultIface in the
  // service).
  std::function<base::Result<std::shared_ptr<link::Iface>>(const std::string& ifName)> NewIface;
  // Runs one trace towards a destination IP address (doDefaultTraceroute in
  // the service); LogTraceroute runs every trace through it.
  std::function<void(const std::string& destination)> DoTraceroute;
  // What the lease holders of DHCP entries are made with.
  dhcp::Deps DHCP;
  // How long a configure request waits for each static interface's link to
  // come up.
  std::chrono::nanoseconds LinkUpTimeout = link::LinkUpTimeout;
};

class Network {
 public:
  explicit Network(Deps deps);
  // Drops the lease holders (each ends its renewal and joins it).
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Gives the entries of ifaceMapping, in order, to the non-loopback
  // interfaces in increasing order of interface index (static address or
  // DHCP lease), then sets the TCP receive buffer sizes. Answers the
  // address each configured interface ended up with (address/prefix
  // length), in the order of ifaceMapping.
  base::Result<std::vector<std::string>> ApplyNetConfig(const std::vector<std::string>& dnsServers,
                                                        const std::vector<std::string>& dnsSearchDomains,
                                                        const std::vector<IfaceSetting>& ifaceMapping);
  void SetSysNetConfig(const std::vector<std::string>& dnsServers, const std::vector<std::string>& dnsSearchDomains,
                       const std::vector<IfaceSetting>& ifaceMapping);
  // The last configuration stored by SetSysNetConfig.
  Config GetSysNetConfig() const;
  // The remembered configuration's DNS servers.
  std::vector<std::string> GetSysDNSServers() const;
  // Releases every DHCP lease taken so far; holders already released are
  // harmless to reach again.
  base::Error ShutdownNet();
  // Every lease holder made since start, in creation order.
  void AddDHCP(std::shared_ptr<dhcp::DHCP> holder);
  std::vector<std::shared_ptr<dhcp::DHCP>> GetDHCPList() const;

  // Logs a traceroute towards host (a host name or an IP address, with or
  // without a port); never fails.
  void LogTraceroute(const std::string& host) const;

 private:
  const Deps deps;
  // Guards sysNetConfig and dhcpList; held only for a copy or an append.
  mutable std::mutex sysNetConfigMtx;
  Config sysNetConfig;
  std::vector<std::shared_ptr<dhcp::DHCP>> dhcpList;
};

// The configuration of a static entry; malformed addresses fail with
// ErrInvalidIPAddrFormat message-wrapped with what was wrong.
base::Result<std::shared_ptr<link::IfaceConfig>> getStaticNetConf(const std::vector<std::string>& dnsServers,
                                                                  const std::vector<std::string>& dnsSearchDomains,
                                                                  const IfaceSetting& entry);

// RunTraceroute with 15 hops and 2 seconds per hop.
void doDefaultTraceroute(const std::string& destination);
// ICMP echo probes with time-to-live 1 to maxTTL, each waiting up to timeout
// for its own answer; stops once the destination answers.
void RunTraceroute(const std::string& destination, int maxTTL, std::chrono::milliseconds timeout);

}  // namespace korvane::net

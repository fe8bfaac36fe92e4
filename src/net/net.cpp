/*
 * Hands address settings to the interfaces, remembers a configuration and the lease holders, and
 * logs traces towards a host. ApplyNetConfig walks the interfaces, configures static ones itself
 * and gives DHCP ones to a holder that stays listed as long as the Network lives; ShutdownNet
 * destroys the leases of those holders. Applying does not store the configuration: SetSysNetConfig
 * does, and LogTraceroute falls back on the DNS servers stored there when a name does not resolve.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>

#include "base/log.h"
#include "base/netaddr.h"
#include "net/link/netlink.h"
#include "net/link/resolv.h"

namespace korvane::net {

// Applying a configuration runs in the request's thread, interface after
// interface, and takes no lock as a whole: two requests may act on the same
// interfaces at once, as the kernel allows. The only state shared between
// requests, the remembered configuration and the list of lease holders, sits
// under sysNetConfigMtx, which is held only for a copy or an append and never
// together with another lock.

namespace {

constexpr uint32_t kDHCPLeaseTimeSeconds = 3600;

bool IsIP(const std::string& s) { return base::IP::Parse(s).has_value(); }

// The number of interfaces the system lists.
base::Result<int> CountInterfaces() {
  // The array ends with an entry of index 0 and a null name. Loopback is counted too, which
  // ApplyNetConfig needs because it uses the count as its highest index.
  struct if_nameindex* list = if_nameindex();
  if (!list) return base::SyscallError("if_nameindex", errno);
  int n = 0;
  for (auto* p = list; p->if_index != 0 || p->if_name != nullptr; ++p) ++n;
  if_freenameindex(list);
  return n;
}

// A registry host often carries its port ("10.0.0.5:5000"); ICMP has no
// ports, so trace the host part.
std::string StripPort(const std::string& endpoint) {
  // Brackets mark an IPv6 address with or without a port: "[fd00::1]:5000" gives "fd00::1".
  if (!endpoint.empty() && endpoint[0] == '[') {
    auto close = endpoint.find(']');
    if (close != std::string::npos) return endpoint.substr(1, close - 1);
    return endpoint;
  }
  auto colon = endpoint.rfind(':');
  // More than one colon means a bare IPv6 address, whose last group must not be taken for a port.
  if (colon == std::string::npos || endpoint.find(':') != colon) return endpoint;
  std::string port = endpoint.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return endpoint;
  return endpoint.substr(0, colon);
}

}  // namespace

const std::string TCPRecvBufFile = "/proc/sys/net/ipv4/tcp_rmem";
const std::string tcpRecvBuf = "4096 6291456 6291456";

const base::Error& ErrInvalidIfaceMapping() {
  static const base::Error err = base::Classified("Interface count is less than specified interface config count",
                                                    base::ErrorClass::InvalidArgument);
  return err;
}

// Servers are checked first, then the gateway, then the address; the first malformed text decides
// the error. An empty gateway leaves Routers as constructed. On success there is exactly one
// address, which ApplyNetConfig relies on when it takes front().
base::Result<std::shared_ptr<link::IfaceConfig>> getStaticNetConf(const std::vector<std::string>& dnsServers,
                                                                  const std::vector<std::string>& dnsSearchDomains,
                                                                  const IfaceSetting& entry) {
  auto conf = std::make_shared<link::IfaceConfig>();
  auto servers = link::ParseDNSServers(dnsServers);
  if (!servers.ok()) return servers.error();
  conf->DNSServers = std::move(*servers);
  conf->DNSSearchList = dnsSearchDomains;
  if (!entry.DefaultGateway.empty()) {
    auto gw = base::IP::Parse(entry.DefaultGateway);
    if (!gw) return base::Wrapf(base::ErrInvalidIPAddrFormat(), "Invalid Gateway IP {}", entry.DefaultGateway);
    conf->Routers = {*gw};
  }
  auto addr = base::ParseCIDR(entry.IPCidr);
  if (!addr) return base::Wrapf(base::ErrInvalidIPAddrFormat(), "Invalid interface IPCidr {}", entry.IPCidr);
  conf->Addresses = {link::IfaceAddr{*addr, {}, {}}};
  return conf;
}

Network::Network(Deps d) : deps(std::move(d)) {}

Network::~Network() = default;

// Steps already done are not undone on an error: earlier interfaces keep their settings and their
// holders stay listed.
base::Result<std::vector<std::string>> Network::ApplyNetConfig(const std::vector<std::string>& dnsServers,
                                                               const std::vector<std::string>& dnsSearchDomains,
                                                               const std::vector<IfaceSetting>& ifaceMapping) {
  auto count = CountInterfaces();
  if (!count.ok()) return base::Wrap(count.error(), "Failed to get network interfaces");

  std::vector<std::string> configuredCidrs;
  configuredCidrs.reserve(ifaceMapping.size());
  size_t i = 0;
  // j is the kernel's interface index, i the next entry; loopback advances only j. The indexes are
  // expected to run from 1 to the count, and a gap ends the call with LinkByIndex's error. With lo
  // at 1, eth0 at 2 and eth1 at 3, two entries go to 2 and 3.
  for (int j = 1; j <= *count && i < ifaceMapping.size(); ++j) {
    auto rec = link::LinkByIndex(j);
    if (!rec.ok()) return base::Wrapf(rec.error(), "Failed to get network interface at index {}", j);
    if (rec->RawFlags & IFF_LOOPBACK) continue;
    const std::string name = rec->Name;
    auto iface = deps.NewIface(name);
    if (!iface.ok()) return base::Wrapf(iface.error(), "Failed to get link by name {}", name);

    const IfaceSetting& entry = ifaceMapping[i];
    base::IPNet configured;
    if (entry.Mode == AddressMode::Static) {
      log::Infof("Bringing up network interface {}", name);
      if (auto err = (*iface)->Up(deps.LinkUpTimeout)) return base::Wrapf(err, "Failed to bring up interface {}", name);
      log::Infof("Successfully brought up network interface {}", name);
      auto conf = getStaticNetConf(dnsServers, dnsSearchDomains, entry);
      if (!conf.ok()) return conf.error();
      const link::IfaceConfig* setting = conf->get();
      log::Infof("Configure network interface {} with setting {:+}", name, setting);
      if (auto err = (*iface)->Configure(**conf)) return base::Wrapf(err, "Failed to configure interface {}", name);
      // Appended after Configure and not before, since a rewrite of the resolver file would drop
      // the line.
      if (auto err = link::ConfigureDNSResolvOptions(link::EtcResolvConfFile, link::kResolvAttempts)) return err;
      configured = (*conf)->Addresses.front().IPNet;
    } else {
      auto cfg = std::make_shared<dhcp::Config>();
      cfg->DNSServers = dnsServers;
      cfg->DNSSearchDomains = dnsSearchDomains;
      cfg->LeaseTimeSeconds = kDHCPLeaseTimeSeconds;
      auto holder = dhcp::NewDHCP(*iface, cfg, deps.DHCP);
      if (!holder.ok()) return base::Wrapf(holder.error(), "failed to configure device {} with dhcp", name);
      // Listed at once, so ShutdownNet can release the lease even if a later interface fails.
      AddDHCP(*holder);
      configured = (*holder)->IP();
    }
    configuredCidrs.push_back(configured.IP.String() + "/" + std::to_string(configured.PrefixLen()));
    ++i;
  }

  // Reached also when the interfaces run out: with three entries and two usable interfaces, both
  // stay configured, the buffer sizes are written, and then i = 2 gives ErrInvalidIfaceMapping. An
  // empty mapping skips the loop and answers an empty list.
  if (auto err = link::WriteWholeFile(TCPRecvBufFile, tcpRecvBuf, 0600))
    return base::Wrap(err, "Failed to configure TCP buffer size");
  log::Infof("Successfully configured TCP Recv Buffer size");
  if (i != ifaceMapping.size()) return ErrInvalidIfaceMapping();
  return configuredCidrs;
}

void Network::SetSysNetConfig(const std::vector<std::string>& dnsServers,
                              const std::vector<std::string>& dnsSearchDomains,
                              const std::vector<IfaceSetting>& ifaceMapping) {
  std::lock_guard<std::mutex> g(sysNetConfigMtx);
  // Replaced whole under the lock, so a reader gets one call's values and never a mix.
  sysNetConfig = Config{dnsServers, dnsSearchDomains, ifaceMapping};
}

Config Network::GetSysNetConfig() const {
  std::lock_guard<std::mutex> g(sysNetConfigMtx);
  return sysNetConfig;
}

// Takes no lock of its own: GetSysNetConfig does, and one thread must not lock a std::mutex twice.
std::vector<std::string> Network::GetSysDNSServers() const { return GetSysNetConfig().DNSServers; }

void Network::AddDHCP(std::shared_ptr<dhcp::DHCP> holder) {
  std::lock_guard<std::mutex> g(sysNetConfigMtx);
  dhcpList.push_back(std::move(holder));
}

std::vector<std::shared_ptr<dhcp::DHCP>> Network::GetDHCPList() const {
  std::lock_guard<std::mutex> g(sysNetConfigMtx);
  return dhcpList;
}

base::Error Network::ShutdownNet() {
  std::vector<base::Error> failures;
  // Works on a copy of the list so that Destroy runs without the mutex; a holder added meanwhile
  // is not reached. One failure does not stop the rest, and the list is kept, so a second call
  // visits the same holders again.
  for (const auto& holder : GetDHCPList()) {
    if (auto err = holder->Destroy()) failures.push_back(err);
  }
  if (!failures.empty()) return base::Errorf("Failed to release ips: {}", failures);
  return base::Error();
}

void Network::LogTraceroute(const std::string& target) const {
  const std::string endpoint = StripPort(target);
  if (IsIP(endpoint)) {
    log::Infof("Traceroute to destination address {}", endpoint);
    deps.DoTraceroute(endpoint);
    return;
  }
  struct addrinfo hints = {};
  // doDefaultTraceroute speaks IPv4 only, so only IPv4 addresses are asked for; the first one is
  // used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(endpoint.c_str(), nullptr, &hints, &res);
  if (rc == 0 && res != nullptr) {
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, addr, sizeof addr);
    freeaddrinfo(res);
    log::Infof("Traceroute to destination address {} ({})", endpoint, std::string(addr));
    deps.DoTraceroute(addr);
    return;
  }
  if (res) freeaddrinfo(res);
  base::Error err;
  if (rc != 0) err = base::Errorf("lookup {}: {}", endpoint, std::string(gai_strerror(rc)));
  log::Errorf("Failed to resolve endpoint {}. Err {}", endpoint, err);
  // With no address to trace, the paths to the remembered DNS servers are examined instead; an
  // entry that is not an IP address is logged and passed over.
  auto servers = GetSysDNSServers();
  if (servers.empty()) {
    log::Warnf("Skip traceroute to DNS servers since none are configured");
    return;
  }
  for (const auto& s : servers) {
    if (!IsIP(s)) {
      log::Errorf("Invalid DNS IP {}.", s);
      continue;
    }
    log::Infof("Traceroute to DNS server {}", s);
    deps.DoTraceroute(s);
  }
}

}  // namespace korvane::net

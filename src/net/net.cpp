#include "net/net.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <mutex>

#include "base/log.h"

namespace korvane::net {

namespace {
struct Applied {
  std::vector<std::string> dnsServers, dnsSearchDomains;
  std::vector<protocol::IPConfig> ifaceMapping;
};
std::mutex gMu;
Applied gApplied;

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}
}  // namespace

std::function<void(const std::string&)> DoTraceroute = doDefaultTraceroute;

base::Result<protocol::NetConfigResult> ApplyNetConfig(const std::vector<std::string>&,
                                                       const std::vector<std::string>&,
                                                       const std::vector<protocol::IPConfig>&) {
  // Interface control and DHCP leases are not part of this build yet.
  return base::New("network configuration is not supported by this build");
}

void SetSysNetConfig(const std::vector<std::string>& dnsServers, const std::vector<std::string>& dnsSearchDomains,
                     const std::vector<protocol::IPConfig>& ifaceMapping) {
  std::lock_guard<std::mutex> g(gMu);
  gApplied = Applied{dnsServers, dnsSearchDomains, ifaceMapping};
}

std::vector<std::string> GetSysDNSServers() {
  std::lock_guard<std::mutex> g(gMu);
  return gApplied.dnsServers;
}

base::Error ShutdownNet() {
  // No DHCP lease can have been taken: nothing to release.
  return base::Error();
}

std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  auto root = base::RootCause(err);
  if (base::Is(root, base::ErrInvalidIPAddrFormat())) return {protocol::ErrorTypeInvalidArgument, root.Text()};
  return {protocol::ErrorTypeSystem, err.Text()};
}

// A registry host often carries its port ("10.0.0.5:5000"); ICMP has no
// ports, so trace the host part.
std::string StripPort(const std::string& endpoint) {
  if (!endpoint.empty() && endpoint[0] == '[') {
    auto close = endpoint.find(']');
    if (close != std::string::npos) return endpoint.substr(1, close - 1);
    return endpoint;
  }
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || endpoint.find(':') != colon) return endpoint;
  std::string port = endpoint.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return endpoint;
  return endpoint.substr(0, colon);
}

void LogTraceroute(const std::string& target) {
  const std::string endpoint = StripPort(target);
  if (IsIP(endpoint)) {
    log::Infof("Traceroute to destination address %s", endpoint);
    DoTraceroute(endpoint);
    return;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(endpoint.c_str(), nullptr, &hints, &res);
  if (rc == 0 && res != nullptr) {
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, addr, sizeof addr);
    freeaddrinfo(res);
    log::Infof("Traceroute to destination address %s (%s)", endpoint, std::string(addr));
    DoTraceroute(addr);
    return;
  }
  if (res) freeaddrinfo(res);
  base::Error err;
  if (rc != 0) err = base::Errorf("lookup %s: %s", endpoint, std::string(gai_strerror(rc)));
  log::Errorf("Failed to resolve endpoint %s. Err %v", endpoint, err);
  auto servers = GetSysDNSServers();
  if (servers.empty()) {
    log::Warnf("Skip traceroute to DNS servers since none are configured");
    return;
  }
  for (const auto& s : servers) {
    if (!IsIP(s)) {
      log::Errorf("Invalid DNS IP %s.", s);
      continue;
    }
    log::Infof("Traceroute to DNS server %s", s);
    DoTraceroute(s);
  }
}

}  // namespace korvane::net

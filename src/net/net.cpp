#include "net/net.h"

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
}  // namespace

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

base::Error ShutdownNet() {
  // No DHCP lease can have been taken: nothing to release.
  return base::Error();
}

std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  auto root = base::RootCause(err);
  if (base::Is(root, base::ErrInvalidIPAddrFormat())) return {protocol::ErrorTypeInvalidArgument, root.Text()};
  return {protocol::ErrorTypeSystem, err.Text()};
}

void LogTraceroute(const std::string& host) {
  log::Infof("Traceroute to %s is not supported by this build", host);
}

}  // namespace korvane::net

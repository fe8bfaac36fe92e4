// Guest network configuration and shutdown, and traceroute diagnostics.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"

namespace korvane::net {

base::Result<protocol::NetConfigResult> ApplyNetConfig(const std::vector<std::string>& dnsServers,
                                                       const std::vector<std::string>& dnsSearchDomains,
                                                       const std::vector<protocol::IPConfig>& ifaceMapping);
void SetSysNetConfig(const std::vector<std::string>& dnsServers, const std::vector<std::string>& dnsSearchDomains,
                     const std::vector<protocol::IPConfig>& ifaceMapping);
// Releases every DHCP lease taken so far.
base::Error ShutdownNet();
std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err);
// Logs a traceroute towards host; never fails.
void LogTraceroute(const std::string& host);

// Runs one trace towards a destination IP address; replaceable.
extern std::function<void(const std::string& destination)> DoTraceroute;
void doDefaultTraceroute(const std::string& destination);

// The remembered configuration's DNS servers.
std::vector<std::string> GetSysDNSServers();

}  // namespace korvane::net

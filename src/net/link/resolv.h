// The resolver file, written in one place: its name-server and search lines
// (rewritten by every interface configuration), the options line the callers
// append after it, and the parsing of DNS server texts given by a host.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace korvane::net::link {

// The resolver file.
extern const std::string EtcResolvConfFile;  // /etc/resolv.conf
// The attempts of the options line appended after each configuration.
inline constexpr int kResolvAttempts = 5;

// Replaces the resolver file with one "nameserver <ip>" line per server and,
// when there are domains, one "search <d1> <d2> ..." line (an empty file
// when there is neither).
base::Error WriteResolvConf(const std::vector<base::IP>& servers, const std::vector<std::string>& search);

// Appends "\noptions attempts:<attempts>" to an existing file (it is neither
// created nor truncated).
base::Error ConfigureDNSResolvOptions(const std::string& path, int attempts);

// DNS server texts as addresses; the first that is not an IP address fails
// with ErrInvalidIPAddrFormat message-wrapped with "Invalid DNS server IP <text>".
base::Result<std::vector<base::IP>> ParseDNSServers(const std::vector<std::string>& servers);

// Replaces the content of path with text (creating it with mode) and flushes
// it to disk; files that cannot be flushed (/proc settings) are just written.
base::Error WriteWholeFile(const std::string& path, const std::string& text, unsigned mode);

}  // namespace korvane::net::link

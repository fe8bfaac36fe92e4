// DHCP lease holder of one interface: obtains an IPv4 lease, applies it
// through the Iface, renews it in a background task and releases it when
// destroyed.
//
// Life of a holder: NewDHCP brings the link up, runs DISCOVER/REQUEST,
// configures the interface and starts renewLoop. The loop renews at half the
// lease time, retries every minute after a failed renewal, brings the
// interface down when the lease expires, gives up (leaving the interface as
// it is) when a renewal answers with another address, and on Destroy sends
// a RELEASE and brings the interface down. The loop owns the DHCP client from
// its start and closes it when it ends; it keeps the holder alive through a
// shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "dhcp/iface.h"
#include "dhcp4/client.h"

namespace korvane::dhcp {

struct Config {
  // When not empty, these replace the servers the DHCP server offers.
  std::vector<std::string> DNSServers;
  // When not empty, these replace the offered search domains.
  std::vector<std::string> DNSSearchDomains;
  // Lease time requested, and assumed when the server's answer has none;
  // 0 means 7200 seconds.
  uint32_t LeaseTimeSeconds = 0;
};

class DHCP;

// Brings the interface up, takes a lease, configures the interface and starts
// the renewal. config may be null (defaults); a LeaseTimeSeconds of 0 in the
// caller's record is set to 7200.
base::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<Iface> iface, std::shared_ptr<Config> config);

// Appends "\noptions attempts:<attempts>" to an existing file.
base::Error ConfigureDNSResolvOptions(const std::string& path, int attempts);

// Replaceable package values (tests shorten or substitute them before
// NewDHCP).
// Makes the DHCPv4 client of an interface.
extern std::function<base::Result<std::unique_ptr<dhcp4::Client>>(const std::string& ifName, dhcp4::Settings settings,
                                                                  dhcp4::Clock& clock)>
    NewDHCPClient;
// Clock of the exchanges, renewals and expiry.
extern dhcp4::Clock* LeaseClock;
// How long Up may wait for the link.
extern std::chrono::nanoseconds LinkUpTimeout;
// Pause after a failed renewal.
extern std::chrono::nanoseconds RenewRetryInterval;
// Destroy's wait for the address to be cleared, and its polling interval.
extern std::chrono::nanoseconds DestroyTimeout;
extern std::chrono::nanoseconds DestroyPollInterval;

class DHCP : public std::enable_shared_from_this<DHCP> {
 public:
  // The current address and mask; empty once the interface was brought down.
  IPNet IP() const;
  // Stops the renewal (which releases the lease and brings the interface
  // down) and waits until the address is cleared. A second call does nothing.
  base::Error Destroy();
  // The error the renewal ended with, if any.
  base::Error Status() const;
  // Waits until the renewal task has ended; true if it did within timeout.
  bool WaitRenewalEnded(std::chrono::nanoseconds timeout) const;

  DHCP(const DHCP&) = delete;
  DHCP& operator=(const DHCP&) = delete;

 private:
  friend base::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<Iface>, std::shared_ptr<Config>);
  DHCP() = default;

  void setIP(const IPNet& ip);
  std::string getClientID() const;
  base::Result<std::shared_ptr<IfaceConfig>> getDHCPNetConf();
  base::Result<IPNet> configureDHCPNw();
  void renewLoop();
  void downIface();
  void closeClient();
  void setStatus(const base::Error& err);

  std::string ifName;
  std::shared_ptr<Iface> ifaceObj;
  std::unique_ptr<dhcp4::Client> client;
  std::shared_ptr<const dhcp4::Lease> lease;
  std::shared_ptr<Config> cfg;
  dhcp4::Clock* clock = nullptr;

  mutable std::mutex mutex;  // guards ip
  IPNet ip;
  mutable std::mutex statusMu;  // guards status
  base::Error status;
  dhcp4::Event stopCh;
  dhcp4::Event loopEnded;
};

}  // namespace korvane::dhcp

// Package dhcp: the DHCP lease holder of one interface, driven by the network
// configuration (net) the way a network manager drives its DHCP client: net
// makes the interface's Iface, hands it over with the lease it asks for,
// keeps the holder and destroys it at shutdown. The holder obtains an IPv4
// lease through the DHCPv4 engine (net/dhcp4), applies it through the Iface
// (net/link), renews it in a background task and releases it when destroyed.
// It also has its own file logger (logger.h). Depends on net/dhcp4,
// net/link and base.
//
// Life of a holder: NewDHCP brings the link up, runs DISCOVER/REQUEST,
// configures the interface and starts renewLoop. The loop renews at half the
// lease time, retries every minute after a failed renewal, brings the
// interface down when the lease expires, gives up (leaving the interface as
// it is) when a renewal answers with another address, and on Destroy sends
// a RELEASE and brings the interface down. The loop owns the DHCP client from
// its start and closes it when it ends. The holder owns the loop's thread:
// destroying the holder ends the loop (as Destroy does, and also cutting a
// renewal exchange short) and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/dhcp4/client.h"
#include "net/link/link.h"

namespace korvane::net::dhcp {

struct Config {
  // When not empty, these replace the servers the DHCP server offers.
  std::vector<std::string> DNSServers;
  // When not empty, these replace the offered search domains.
  std::vector<std::string> DNSSearchDomains;
  // Lease time requested, and assumed when the server's answer has none;
  // 0 means 7200 seconds.
  uint32_t LeaseTimeSeconds = 0;
};

// Makes the DHCPv4 client of an interface (dhcp4::Client::New in the service).
using ClientFactory = std::function<base::Result<std::unique_ptr<dhcp4::Client>>(
    const std::string& ifName, dhcp4::Settings settings, dhcp4::Clock& clock)>;

// What a lease holder is made with. The factory and the clock have no
// default: the service wires the real ones at start-up, tests their own.
struct Deps {
  ClientFactory NewDHCPClient;
  // Clock of the exchanges, renewals and expiry.
  dhcp4::Clock* LeaseClock = nullptr;
  // How long Up may wait for the link.
  std::chrono::nanoseconds LinkUpTimeout = link::LinkUpTimeout;
  // Pause after a failed renewal.
  std::chrono::nanoseconds RenewRetryInterval = std::chrono::seconds(60);
  // How long Destroy waits for the address to be cleared.
  std::chrono::nanoseconds DestroyTimeout = std::chrono::seconds(30);
};

class DHCP;

// Brings the interface up, takes a lease, configures the interface and starts
// the renewal. config may be null (defaults); a LeaseTimeSeconds of 0 in the
// caller's record is set to 7200.
base::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<link::Iface> iface, std::shared_ptr<Config> config,
                                            const Deps& deps);

class DHCP {
 public:
  // Ends the renewal if it still runs (releasing the lease and bringing the
  // interface down, as Destroy) and waits for its thread.
  ~DHCP();

  // The current address and mask; empty once the interface was brought down.
  base::IPNet IP() const;
  // Stops the renewal (which releases the lease and brings the interface
  // down) and waits until the address is cleared, at most DestroyTimeout
  // (then waitFor's ErrTimedout). A second call does nothing.
  base::Error Destroy();
  // The error the renewal ended with, if any.
  base::Error Status() const;
  // Waits until the renewal task has ended; true if it did within timeout.
  bool WaitRenewalEnded(std::chrono::nanoseconds timeout) const;

  DHCP(const DHCP&) = delete;
  DHCP& operator=(const DHCP&) = delete;

 private:
  friend base::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<link::Iface>, std::shared_ptr<Config>,
                                                     const Deps&);
  explicit DHCP(const Deps& deps) : deps(deps) {}

  void setIP(const base::IPNet& ip);
  std::string getClientID() const;
  base::Result<std::shared_ptr<link::IfaceConfig>> getDHCPNetConf();
  base::Result<base::IPNet> configureDHCPNw();
  void renewLoop();
  void downIface();
  void CloseClient();
  void SetStatus(const base::Error& err);

  const Deps deps;
  std::string ifName;
  std::shared_ptr<link::Iface> ifaceObj;
  std::unique_ptr<dhcp4::Client> client;
  std::shared_ptr<const dhcp4::Lease> lease;
  std::shared_ptr<Config> cfg;

  mutable std::mutex mutex;  // guards ip
  std::condition_variable ipChanged;
  base::IPNet ip;
  mutable std::mutex statusMu;  // guards status
  base::Error status;
  // Done when the holder goes: ends the loop's waits and exchanges.
  base::Context life = base::Context::Background().WithCancel();
  // The stop signal Destroy raises; the loop sees it between exchanges.
  base::Context stopCh = life.WithCancel();
  std::atomic<bool> destroyed{false};
  std::promise<void> loopEndedPromise;
  std::shared_future<void> loopEnded = loopEndedPromise.get_future().share();
  std::thread renewal;  // declared last: joined (by the destructor) before the rest goes
};

}  // namespace korvane::net::dhcp

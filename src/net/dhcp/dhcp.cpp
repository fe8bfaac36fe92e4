/*
 * Takes an IPv4 lease for one interface and keeps it on a background thread. The setup path runs
 * on the caller's thread: request, conversion of the offer into an interface configuration, local
 * overrides, then applying it; its failures close the client there, since no loop exists yet to do
 * so. After that the loop is the sole user of the client and the lease. The loop and outside
 * callers meet only in the address, the status, the stop contexts and the end-of-loop future.
 * Clearing the address is also the signal that Destroy waits for.
 */
#include "net/dhcp/dhcp.h"

#include "base/waitfor.h"
#include "net/dhcp/logger.h"
#include "net/link/resolv.h"

namespace korvane::net::dhcp {

namespace {

constexpr uint32_t kDefaultLeaseTimeSeconds = 7200;
constexpr int kTransmissions = 6;

std::vector<base::IP> IPList(const std::optional<std::vector<base::IP>>& l) {
  return l ? *l : std::vector<base::IP>();
}

// A search domain goes into the resolver file as it is: only host name
// characters, so that no server can add lines or words to the file.
bool IsDomainName(const std::string& name) {
  // 253 characters is the longest a domain name can be in text form. A space or a newline fails
  // the loop below.
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The interface configuration an OFFER describes.
base::Result<std::shared_ptr<link::IfaceConfig>> OfferToNetConf(const dhcp4::Message& offer) {
  if (offer.YourIPAddr.empty() || offer.YourIPAddr.IsUnspecified()) return base::New("ip address is null (0.0.0.0)");
  auto mask = offer.SubnetMask();
  if (!mask) return base::New("no netmask option in response packet");
  if (!dhcp4::MaskPrefixLength(*mask)) return base::New("netmask extracted from OptSubnetMask options is null");
  auto conf = std::make_shared<link::IfaceConfig>();
  link::IfaceAddr addr;
  addr.IPNet = base::IPNet{offer.YourIPAddr, *mask};
  // An offer without a lease time gives a valid lifetime of 0 here, whereas renewLoop falls back
  // on the configured time.
  addr.PreferredLifetime = std::chrono::nanoseconds(0);
  addr.ValidLifetime = std::chrono::seconds(offer.IPAddressLeaseTime().value_or(0));
  conf->Addresses.push_back(addr);
  conf->DNSServers = IPList(offer.DNSServers());
  if (auto search = offer.DomainSearch()) {
    // Either the decoding error or the first unacceptable name lands in bad. One bad name drops
    // the whole list, but the rest of the offer is still used.
    base::Error bad = search->ok() ? base::Error() : search->error();
    if (!bad) {
      for (const auto& name : **search) {
        if (!IsDomainName(name)) {
          bad = base::Errorf("{:q} is not a domain name", name);
          break;
        }
      }
    }
    if (bad) {
      dlog::Errorf("ignoring the offered domain search list: {}", bad);
    } else {
      // Unlike a malformed list, one that decodes to no names fails the whole offer, even when the
      // config has its own search domains, as those are applied later.
      if ((*search)->empty()) return base::New("dns search list is empty");
      conf->DNSSearchList = **search;
    }
  }
  conf->Routers = IPList(offer.Routers());
  conf->NTPServers = IPList(offer.NTPServers());
  return conf;
}

dhcp4::Bytes TextBytes(const std::string& s) { return dhcp4::Bytes(s.begin(), s.end()); }

}  // namespace

base::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<link::Iface> iface, std::shared_ptr<Config> config,
                                            const Deps& deps) {
  std::string name = iface->GetIfaceName();
  if (auto err = iface->Up(deps.LinkUpTimeout)) return base::Errorf("failed to bring up interface {}: {}", name, base::Cause(err));

  dhcp4::Settings settings;
  settings.Retransmissions = kTransmissions;
  settings.Trace = dhcp4::StderrTrace();
  auto client = deps.NewDHCPClient(name, std::move(settings), *deps.LeaseClock);
  if (!client.ok()) return base::Errorf("failed to create dhcp client: {}", base::Cause(client.error()));

  if (!config) config = std::make_shared<Config>();
  if (config->LeaseTimeSeconds == 0) config->LeaseTimeSeconds = kDefaultLeaseTimeSeconds;

  // The constructor is private and open to this friend only, so make_shared could not call it.
  std::shared_ptr<DHCP> d(new DHCP(deps));
  d->ifName = name;
  d->ifaceObj = std::move(iface);
  d->client = std::move(*client);
  d->cfg = std::move(config);

  auto ip = d->configureDHCPNw();
  // The client is already closed at this point and the thread not started, so the destructor finds
  // nothing to join.
  if (!ip.ok()) return ip.error();
  // Must come before the thread starts: the loop compares each ACK with this address, and a late
  // set could overwrite the cleared address that Destroy waits for.
  d->setIP(*ip);
  // The thread gets a plain pointer on purpose. A shared_ptr would keep the holder alive from its
  // own loop, and the destructor that stops the loop would not run; the join there keeps the
  // pointer valid.
  d->renewal = std::thread([holder = d.get()] { holder->renewLoop(); });
  return d;
}

DHCP::~DHCP() {
  // Cancel before join: this context also ends stopCh, so both a sleeping loop and a running
  // exchange return.
  life.Cancel();
  if (renewal.joinable()) renewal.join();
}

void DHCP::setIP(const base::IPNet& v) {
  {
    std::lock_guard<std::mutex> g(mutex);
    ip = v;
  }
  ipChanged.notify_all();
}

base::IPNet DHCP::IP() const {
  std::lock_guard<std::mutex> g(mutex);
  return ip;
}

base::Error DHCP::Status() const {
  std::lock_guard<std::mutex> g(statusMu);
  return status;
}

void DHCP::SetStatus(const base::Error& err) {
  std::lock_guard<std::mutex> g(statusMu);
  status = err;
}

bool DHCP::WaitRenewalEnded(std::chrono::nanoseconds timeout) const {
  // Ready once the loop has stored its status and closed the client; the future is shared, so it
  // can be waited on repeatedly.
  return loopEnded.wait_for(timeout) == std::future_status::ready;
}

std::string DHCP::getClientID() const { return base::HardwareAddrString(ifaceObj->GetLink().HardwareAddr); }

void DHCP::CloseClient() {
  if (auto err = client->Close()) dlog::Errorf("Failed to close client {}", err);
}

base::Result<std::shared_ptr<link::IfaceConfig>> DHCP::getDHCPNetConf() {
  std::string clientID = getClientID();
  dlog::Infof("Using DHCP Client Identifier {}", clientID);
  dhcp4::Options extra;
  extra.Set(dhcp4::OptionIPAddressLeaseTime, dhcp4::U32Bytes(cfg->LeaseTimeSeconds));
  extra.Set(dhcp4::OptionClientIdentifier, TextBytes(clientID));
  auto got = client->Request(base::Context::Background(), std::nullopt, extra);
  if (!got.ok()) {
    CloseClient();
    return base::Errorf("{}: {}", "Failed to get dhcp address", base::Cause(got.error()));
  }
  auto conf = OfferToNetConf(got->Offer);
  if (!conf.ok()) {
    CloseClient();
    return base::Errorf("failed to convert offer to netconf: {}", base::Cause(conf.error()));
  }
  // Parsed only after a lease was obtained, so a malformed configured server fails the setup at
  // this late point.
  if (!cfg->DNSServers.empty()) {
    auto servers = link::ParseDNSServers(cfg->DNSServers);
    if (!servers.ok()) {
      CloseClient();
      return servers.error();
    }
    (*conf)->DNSServers = std::move(*servers);
  }
  if (!cfg->DNSSearchDomains.empty()) (*conf)->DNSSearchList = cfg->DNSSearchDomains;
  // Moves the result out, so it has to follow the last use of got. The loop later needs both
  // halves: the offer to renew, the ACK for the lease time.
  lease = std::make_shared<const dhcp4::Lease>(std::move(*got));
  return conf;
}

base::Result<base::IPNet> DHCP::configureDHCPNw() {
  dlog::Infof("setting up DHCP");
  auto conf = getDHCPNetConf();
  if (!conf.ok()) return base::Errorf("getDHCPNetConf failed for interface: {} {}", ifName, base::Cause(conf.error()));
  if ((*conf)->Addresses.empty()) {
    CloseClient();
    return base::Errorf("getDHCPNetConf failed to configure ip: {}", ifName);
  }
  if (auto err = ifaceObj->Configure(**conf)) {
    CloseClient();
    return base::Errorf("failed to configure interface: {} {}", ifName, base::Cause(err));
  }
  if (auto err = link::ConfigureDNSResolvOptions(link::EtcResolvConfFile, link::kResolvAttempts)) {
    CloseClient();
    return base::Errorf("ConfigureDNSResolvOptions failed: {}", base::Cause(err));
  }
  return (*conf)->Addresses[0].IPNet;
}

void DHCP::downIface() {
  // Cleared first and regardless of how Down fares, so a waiting Destroy is woken even if the
  // interface cannot be brought down.
  setIP(base::IPNet{});
  if (auto err = ifaceObj->Down()) dlog::Errorf("{}", base::Errorf("failed to bring interface down: {}", base::Cause(err)));
}

void DHCP::renewLoop() {
  dhcp4::Clock& clock = *deps.LeaseClock;
  base::Error err;
  const dhcp4::Duration fallback = std::chrono::seconds(cfg->LeaseTimeSeconds);
  // Renewals keep the first ACK's lease time; later ACKs are not kept.
  auto leaseTime = [&]() -> dhcp4::Duration {
    auto t = lease->ACK.IPAddressLeaseTime();
    return t ? dhcp4::Duration(std::chrono::seconds(*t)) : fallback;
  };
  dhcp4::Duration L = leaseTime();
  dhcp4::TimePoint expiry = clock.Now() + L;
  // With a lease of 7200 seconds the first renewal is due after 3600. If it fails, the next try
  // comes RenewRetryInterval after the failure, and so on until expiry.
  dhcp4::TimePoint timer = clock.Now() + L / 2;
  while (true) {
    // Taking the earlier of the two keeps a retry pause from running past the expiry.
    bool reached = clock.SleepUntil(std::min(expiry, timer), stopCh);
    if (!reached) {  // stopped
      // The release is sent while the interface is still up; a failure is logged and becomes the
      // final status, but does not stop the shutdown.
      if (auto rerr = client->Release(lease.get())) {
        err = rerr;
        dlog::Errorf("{}", err);
      }
      downIface();
      break;
    }
    dhcp4::TimePoint now = clock.Now();
    if (now >= expiry) {
      // Wraps the last renewal failure, which err still holds from an earlier round.
      err = base::Errorf("dhcp lease expired couldn't renew it: {}", base::Cause(err));
      dlog::Errorf("{}", err);
      downIface();
      break;
    }
    if (now < timer) continue;

    dhcp4::Options extra;
    extra.Set(dhcp4::OptionClientIdentifier, TextBytes(getClientID()));
    // Bounded by the expiry; a stop waits for it, the holder's end does not.
    auto renewed = client->RequestFromOffer(life, expiry, lease->Offer, extra);
    if (!renewed.ok()) {
      // The next SleepUntil then reports the stop, and the release branch above runs.
      if (life.Done()) continue;  // the holder goes: release as on a stop
      err = renewed.error();
      dlog::Errorf("failed to perform dhcp request: {}", err);
      timer = clock.Now() + std::chrono::duration_cast<dhcp4::Duration>(deps.RenewRetryInterval);
      continue;
    }
    err = base::Error();
    const dhcp4::Message& ack = renewed->ACK;
    dlog::Infof("Got ack for dhcp request: {:+}", ack);
    if (!ack.YourIPAddr.Equal(IP().IP)) {
      err = base::Errorf("ip address mismatch from ack: {}", ack.YourIPAddr);
      dlog::Errorf("{}", err);
      break;
    }
    // Both deadlines restart from the moment the ACK was handled, not from the old expiry.
    L = leaseTime();
    expiry = clock.Now() + L;
    timer = clock.Now() + L / 2;
  }
  // Stored before the close, so a close failure is only logged and does not reach Status.
  if (err) SetStatus(err);
  if (auto cerr = client->Close()) {
    err = cerr;
    dlog::Errorf("Failed to close client {}", cerr);
  }
  loopEndedPromise.set_value();
}

base::Error DHCP::Destroy() {
  // A holder destroyed before has released (or given up) its lease already.
  if (destroyed.exchange(true)) return base::Error();
  stopCh.Cancel();
  std::unique_lock<std::mutex> l(mutex);
  // The wait gives up the mutex, letting setIP clear the address; if that has already happened, it
  // returns at once.
  if (!ipChanged.wait_for(l, deps.DestroyTimeout, [this] { return ip.empty(); })) return waitFor::ErrTimedout();
  return base::Error();
}

}  // namespace korvane::net::dhcp

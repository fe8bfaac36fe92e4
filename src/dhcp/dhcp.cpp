/*
 * Obtains an IPv4 lease for an interface, applies it and keeps it renewed on a background thread.
 * NewDHCP brings the link up, makes the client and calls configureDHCPNw, which gets the lease
 * through getDHCPNetConf; only then does it start renewLoop. The loop runs until Destroy raises
 * stopCh, the lease expires or an ACK names another address. The threads share the address under
 * mutex and the last error under statusMu. The loop closes the client when it ends, while a
 * failing setup step closes it on the spot.
 */
#include "dhcp/dhcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/waitfor.h"
#include "dhcp/logger.h"

namespace korvane::dhcp {

namespace {

constexpr uint32_t kDefaultLeaseTimeSeconds = 7200;
constexpr int kTransmissions = 6;
constexpr const char kResolvConf[] = "/etc/resolv.conf";
constexpr int kResolvAttempts = 5;

IP FromV4(const dhcp4::IPv4& a) { return IP::FromBytes(a.data(), a.size()); }

std::vector<IP> FromV4List(const std::optional<std::vector<dhcp4::IPv4>>& l) {
  std::vector<IP> out;
  if (l)
    for (const auto& a : *l) out.push_back(FromV4(a));
  return out;
}

// A search domain goes into the resolver file as it is: only host name
// characters, so that no server can add lines or words to the file.
bool IsDomainName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The interface configuration an OFFER describes.
base::Result<std::shared_ptr<IfaceConfig>> offerToNetConf(const dhcp4::Message& offer) {
  if (dhcp4::IsZero(offer.YourIPAddr)) return base::New("ip address is null (0.0.0.0)");
  auto mask = offer.SubnetMask();
  if (!mask) return base::New("no netmask option in response packet");
  if (!dhcp4::MaskPrefixLength(*mask)) return base::New("netmask extracted from OptSubnetMask options is null");
  auto conf = std::make_shared<IfaceConfig>();
  IfaceAddr addr;
  addr.IPNet = IPNet{FromV4(offer.YourIPAddr), IPMask::FromBytes(mask->data(), mask->size())};
  addr.PreferredLifetime = std::chrono::nanoseconds(0);
  // An offer without a lease time gives a valid lifetime of 0.
  addr.ValidLifetime = std::chrono::seconds(offer.IPAddressLeaseTime().value_or(0));
  conf->Addresses.push_back(addr);
  conf->DNSServers = FromV4List(offer.DNSServers());
  if (auto search = offer.DomainSearch()) {
    base::Error bad = search->ok() ? base::Error() : search->error();
    if (!bad) {
      for (const auto& name : **search) {
        if (!IsDomainName(name)) {
          bad = base::Errorf("%q is not a domain name", name);
          break;
        }
      }
    }
    // A list that fails to parse or holds one bad name is dropped whole, while the rest of the
    // offer is still used.
    if (bad) {
      dlog::Errorf("ignoring the offered domain search list: %v", bad);
    } else {
      if ((*search)->empty()) return base::New("dns search list is empty");
      conf->DNSSearchList = **search;
    }
  }
  conf->Routers = FromV4List(offer.Routers());
  conf->NTPServers = FromV4List(offer.NTPServers());
  return conf;
}

dhcp4::Bytes TextBytes(const std::string& s) { return dhcp4::Bytes(s.begin(), s.end()); }

}  // namespace

std::function<base::Result<std::unique_ptr<dhcp4::Client>>(const std::string&, dhcp4::Settings, dhcp4::Clock&)>
    NewDHCPClient = [](const std::string& ifName, dhcp4::Settings settings, dhcp4::Clock& clock) {
      return dhcp4::Client::New(ifName, std::move(settings), clock);
    };
// NewDHCP reads this pointer once and the holder keeps the clock, so the clock must outlive the
// detached loop, and a later change affects only new holders.
dhcp4::Clock* LeaseClock = &dhcp4::SystemClock();
std::chrono::nanoseconds LinkUpTimeout = std::chrono::minutes(10);
std::chrono::nanoseconds RenewRetryInterval = std::chrono::seconds(60);
std::chrono::nanoseconds DestroyTimeout = std::chrono::seconds(30);
std::chrono::nanoseconds DestroyPollInterval = std::chrono::milliseconds(1);

base::Error ConfigureDNSResolvOptions(const std::string& path, int attempts) {
  // Without O_CREAT a missing file is an error, and O_APPEND keeps what is there. Each call adds
  // another line.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  // The leading newline closes a last line that lacks one; otherwise the option would run on from
  // that line's text.
  std::string line = "\noptions attempts:" + std::to_string(attempts);
  base::Error err;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // A write interrupted by a signal is simply repeated, and a short write goes on from done with
    // the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

base::Result<std::shared_ptr<DHCP>> NewDHCP(std::shared_ptr<Iface> iface, std::shared_ptr<Config> config) {
  std::string name = iface->GetIfaceName();
  if (auto err = iface->Up(LinkUpTimeout)) return base::Errorf("failed to bring up interface %s: %w", name, err);

  dhcp4::Settings settings;
  settings.Retransmissions = kTransmissions;
  settings.Trace = dhcp4::StderrTrace();
  dhcp4::Clock& clock = *LeaseClock;
  auto client = NewDHCPClient(name, std::move(settings), clock);
  if (!client.ok()) return base::Errorf("failed to create dhcp client: %w", client.error());

  if (!config) config = std::make_shared<Config>();
  // Writes the default into the Config object the caller shares, so the caller sees 7200 there as
  // well.
  if (config->LeaseTimeSeconds == 0) config->LeaseTimeSeconds = kDefaultLeaseTimeSeconds;

  std::shared_ptr<DHCP> d(new DHCP());
  d->ifName = name;
  d->ifaceObj = std::move(iface);
  d->client = std::move(*client);
  d->cfg = std::move(config);
  d->clock = &clock;

  auto ip = d->configureDHCPNw();
  if (!ip.ok()) return ip.error();
  // The address must be in place before the thread starts, as renewLoop compares each ACK with it
  // and Destroy takes an empty one as the sign of completion.
  d->setIP(*ip);
  // The thread holds its own shared_ptr, so dropping the returned one neither frees the holder nor
  // ends the renewals; Destroy is what asks the loop to stop.
  std::thread([self = d] { self->renewLoop(); }).detach();
  return d;
}

void DHCP::setIP(const IPNet& v) {
  std::lock_guard<std::mutex> g(mutex);
  ip = v;
}

IPNet DHCP::IP() const {
  std::lock_guard<std::mutex> g(mutex);
  return ip;
}

base::Error DHCP::Status() const {
  std::lock_guard<std::mutex> g(statusMu);
  return status;
}

void DHCP::setStatus(const base::Error& err) {
  std::lock_guard<std::mutex> g(statusMu);
  status = err;
}

bool DHCP::WaitRenewalEnded(std::chrono::nanoseconds timeout) const {
  return loopEnded.WaitFor(std::chrono::duration_cast<dhcp4::Duration>(timeout));
}

// Used for the first request and for the renewals alike, so that the server sees the same
// identifier in both.
std::string DHCP::getClientID() const { return dhcp4::HWAddrString(ifaceObj->GetLink().HardwareAddr); }

void DHCP::closeClient() {
  if (auto err = client->Close()) dlog::Errorf("Failed to close client %v", err);
}

base::Result<std::shared_ptr<IfaceConfig>> DHCP::getDHCPNetConf() {
  std::string clientID = getClientID();
  dlog::Infof("Using DHCP Client Identifier %s", clientID);
  dhcp4::Options extra;
  extra.Set(dhcp4::OptionIPAddressLeaseTime, dhcp4::U32Bytes(cfg->LeaseTimeSeconds));
  extra.Set(dhcp4::OptionClientIdentifier, TextBytes(clientID));
  auto got = client->Request(base::Context::Background(), std::nullopt, extra);
  if (!got.ok()) {
    closeClient();
    return base::Errorf("%v: %w", "Failed to get dhcp address", got.error());
  }
  auto conf = offerToNetConf(got->Offer);
  if (!conf.ok()) {
    closeClient();
    return base::Errorf("failed to convert offer to netconf: %w", conf.error());
  }
  // Configured servers replace the offered ones altogether, with no merging, and one that does not
  // parse fails the whole setup.
  if (!cfg->DNSServers.empty()) {
    std::vector<dhcp::IP> servers;
    for (const auto& s : cfg->DNSServers) {
      auto parsed = dhcp::IP::Parse(s);
      if (!parsed) {
        closeClient();
        return base::Error::Wrap(base::Sprintf("Invalid DNS server IP %s", s), base::ErrInvalidIPAddrFormat());
      }
      servers.push_back(*parsed);
    }
    (*conf)->DNSServers = std::move(servers);
  }
  if (!cfg->DNSSearchDomains.empty()) (*conf)->DNSSearchList = cfg->DNSSearchDomains;
  // Stored only once nothing further can fail here; renewLoop dereferences lease without a check.
  lease = std::make_shared<const dhcp4::Lease>(std::move(*got));
  return conf;
}

base::Result<IPNet> DHCP::configureDHCPNw() {
  dlog::Infof("setting up DHCP");
  auto conf = getDHCPNetConf();
  // No closeClient here, as getDHCPNetConf has already closed the client on its error paths.
  if (!conf.ok()) return base::Errorf("getDHCPNetConf failed for interface: %s %w", ifName, conf.error());
  if ((*conf)->Addresses.empty()) {
    closeClient();
    return base::Errorf("getDHCPNetConf failed to configure ip: %s", ifName);
  }
  if (auto err = ifaceObj->Configure(**conf)) {
    closeClient();
    return base::Errorf("failed to configure interface: %s %w", ifName, err);
  }
  if (auto err = ConfigureDNSResolvOptions(kResolvConf, kResolvAttempts)) {
    closeClient();
    return base::Errorf("ConfigureDNSResolvOptions failed: %w", err);
  }
  return (*conf)->Addresses[0].IPNet;
}

// The emptied address is what Destroy's condition looks for.
void DHCP::downIface() {
  setIP(IPNet{});
  if (auto err = ifaceObj->Down()) dlog::Errorf("%v", base::Errorf("failed to bring interface down: %w", err));
}

void DHCP::renewLoop() {
  base::Error err;
  const dhcp4::Duration fallback = std::chrono::seconds(cfg->LeaseTimeSeconds);
  // Renewals keep the first ACK's lease time; later ACKs are not kept.
  auto leaseTime = [&]() -> dhcp4::Duration {
    auto t = lease->ACK.IPAddressLeaseTime();
    return t ? dhcp4::Duration(std::chrono::seconds(*t)) : fallback;
  };
  dhcp4::Duration L = leaseTime();
  // With a lease of 7200 seconds the first renewal is tried after 3600. A failure moves timer to
  // RenewRetryInterval (60 seconds by default) after that attempt, while expiry stays where it
  // was. A successful renewal restarts both from the current time.
  dhcp4::TimePoint expiry = clock->Now() + L;
  dhcp4::TimePoint timer = clock->Now() + L / 2;
  while (true) {
    // Sleeps until whichever comes first, so a retry set beyond the expiry cannot delay the
    // handling of the expiry.
    bool reached = clock->SleepUntil(std::min(expiry, timer), &stopCh);
    if (!reached) {  // stopped
      // The release has to go out before downIface takes the interface down.
      if (auto rerr = client->Release(lease.get())) {
        err = rerr;
        dlog::Errorf("%v", err);
      }
      downIface();
      break;
    }
    dhcp4::TimePoint now = clock->Now();
    if (now >= expiry) {
      // Wraps the last failed renewal, which err still holds from an earlier turn.
      err = base::Errorf("dhcp lease expired couldn't renew it: %w", err);
      dlog::Errorf("%v", err);
      downIface();
      break;
    }
    if (now < timer) continue;

    dhcp4::Options extra;
    extra.Set(dhcp4::OptionClientIdentifier, TextBytes(getClientID()));
    auto renewed = client->RequestFromOffer(base::Context::Background(), expiry, lease->Offer, extra);
    if (!renewed.ok()) {
      err = renewed.error();
      dlog::Errorf("failed to perform dhcp request: %v", err);
      timer = clock->Now() + std::chrono::duration_cast<dhcp4::Duration>(RenewRetryInterval);
      continue;
    }
    err = base::Error();
    const dhcp4::Message& ack = renewed->ACK;
    dlog::Infof("Got ack for dhcp request: %+v", ack);
    if (!FromV4(ack.YourIPAddr).Equal(IP().ip)) {
      err = base::Errorf("ip address mismatch from ack: %v", dhcp4::IPv4String(ack.YourIPAddr));
      dlog::Errorf("%v", err);
      break;
    }
    L = leaseTime();
    expiry = clock->Now() + L;
    timer = clock->Now() + L / 2;
  }
  // The status is stored before loopEnded is raised, so that a caller back from a successful
  // WaitRenewalEnded reads the final one.
  if (err) setStatus(err);
  if (auto cerr = client->Close()) {
    err = cerr;
    dlog::Errorf("Failed to close client %v", cerr);
  }
  loopEnded.Raise();
}

// The teardown is done by renewLoop, not here: raising stopCh ends its sleep, and the address it
// clears marks the end. After an expired lease the address is already empty.
base::Error DHCP::Destroy() {
  // A holder destroyed before has released (or given up) its lease already.
  if (!stopCh.Raise()) return base::Error();
  return waitFor::WaitFor([this]() -> base::Result<bool> { return IP().empty(); },
                          std::chrono::duration_cast<waitFor::Clock::duration>(DestroyTimeout),
                          std::chrono::duration_cast<waitFor::Clock::duration>(DestroyPollInterval));
}

}  // namespace korvane::dhcp

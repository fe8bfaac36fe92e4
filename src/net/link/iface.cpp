// Interface control through routing netlink.
//
// Up subscribes to link notifications before it sets the link up, so the
// notification that reports the link running cannot be missed, then waits for
// it until the timeout. Configure applies addresses, the resolver file and the
// default route in the caller's thread and leaves the announcements to the
// Announcer's series (see garp.h).
#include "net/link/iface.h"

#include <linux/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "net/link/netlink.h"
#include "net/link/resolv.h"

namespace korvane::net::link {

namespace {

constexpr uint32_t kUpRunning = IFF_UP | IFF_RUNNING;

std::vector<uint8_t> BytesOf(const base::IP& ip) {
  if (auto v4 = ip.To4()) return {v4->begin(), v4->end()};
  return {ip.data(), ip.data() + ip.size()};
}

}  // namespace

base::Result<std::shared_ptr<Iface>> NewDefaultIface(const std::string& ifName, Announcer& garps) {
  auto rec = LinkByName(ifName);
  if (!rec.ok()) return rec.error();
  return std::shared_ptr<Iface>(std::make_shared<defaultIfaceImpl>(ifName, std::move(*rec), garps));
}

base::Error defaultIfaceImpl::Up(std::chrono::nanoseconds timeout) {
  if ((link.RawFlags & kUpRunning) == kUpRunning) return base::Error();
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  LinkSubscription sub;
  if (auto err = sub.Open()) return base::Errorf("Failed to subscribe to link updates. Err {}", base::Cause(err));
  if (auto err = LinkSetUp(link.Index)) return base::Errorf("Failed to bring up iface {}. Err {}", ifName, base::Cause(err));

  while (true) {
    auto ev = sub.Next(deadline);
    if (ev.TimedOut) return base::Errorf("timedout waiting for link {} to come up", ifName);
    if (ev.Error) {
      log::Errorf("Failed to subscribe to link updates. Err {}", ev.Error);
      if (AnswerErrno(ev.Error) == 0 && base::ErrnoOf(ev.Error) != ENOBUFS)
        return base::New("unexpected empty link update");
      // Notifications were lost on an overrun, maybe the one we wait for:
      // ask for the link's state instead.
      auto now = LinkByIndex(link.Index);
      if (now.ok() && now->Name == ifName && (now->RawFlags & kUpRunning) == kUpRunning) return base::Error();
      continue;
    }
    if (!ev.Link) return base::New("unexpected empty link update");
    if (ev.Link->Name == ifName && (ev.Link->RawFlags & kUpRunning) == kUpRunning) return base::Error();
  }
}

base::Error defaultIfaceImpl::Down() { return LinkSetDown(link.Index); }

base::Error defaultIfaceImpl::Configure(const IfaceConfig& config) {
  if (auto err = ApplyIfaceConfig(ifName, config)) return err;
  garps.Start(ifName, config);
  return base::Error();
}

base::Error ApplyIfaceConfig(const std::string& ifName, const IfaceConfig& config) {
  auto rec = LinkByName(ifName);
  if (!rec.ok()) return rec.error();
  const int index = rec->Index;

  for (const auto& a : config.Addresses) {
    const std::string text = a.IPNet.String();
    auto bytes = BytesOf(a.IPNet.IP);
    int prefix = a.IPNet.PrefixLen();
    int family = bytes.size() == 4 ? AF_INET : AF_INET6;
    std::vector<uint8_t> broadcast;
    if (family == AF_INET && prefix >= 0 && a.IPNet.Mask.size() == 4) {
      broadcast = bytes;
      for (int i = 0; i < 4; ++i) broadcast[i] = static_cast<uint8_t>(bytes[i] | ~a.IPNet.Mask.data()[i]);
    } else if (family == AF_INET && prefix >= 0) {
      // A 16-byte mask of an IPv4 address: its last 4 bytes.
      const uint8_t* m = a.IPNet.Mask.data() + a.IPNet.Mask.size() - 4;
      prefix = base::IPMask::FromBytes(m, 4).Ones();
      broadcast = bytes;
      for (int i = 0; i < 4; ++i) broadcast[i] = static_cast<uint8_t>(bytes[i] | ~m[i]);
    }
    base::Error err;
    if (prefix < 0) err = base::New("invalid network mask " + a.IPNet.Mask.String());
    else err = AddrAdd(index, family, bytes, prefix, broadcast);
    // The interface already holds this address (a host repeating its
    // request): nothing to do.
    if (err && AnswerErrno(err) == EEXIST) err = base::Error();
    if (err) return base::Errorf("cannot configure {} on {}: {}", ifName, text, err);
  }

  if (auto err = WriteResolvConf(config.DNSServers, config.DNSSearchList))
    return base::Errorf("could not write resolv.conf file {}", err);

  if (!config.Routers.empty()) {
    if (auto err = RouteDelDefault4(index)) {
      int e = AnswerErrno(err);
      if (e != ESRCH && e != EEXIST && e != ENOTEMPTY)
        return base::Errorf("could not delete default route on interface {}: {}", ifName, err);
    }
    const base::IP& gw = config.Routers.front();
    base::IPNet src = config.Addresses.empty() ? base::IPNet{} : config.Addresses.front().IPNet;
    base::Error err;
    auto gw4 = gw.To4();
    auto src4 = src.IP.To4();
    if (!gw4 || (!src.empty() && !src4)) err = base::New("the gateway and the source must be IPv4 addresses");
    else
      err = RouteAddDefault4(index, {gw4->begin(), gw4->end()},
                             src4 ? std::vector<uint8_t>(src4->begin(), src4->end()) : std::vector<uint8_t>{});
    if (err)
      return base::Errorf("could not add gateway {} for src {} dst {} to interface {}: {}", gw.String(), src.String(),
                          std::string("0.0.0.0/0"), ifName, err);
  }
  return base::Error();
}

}  // namespace korvane::net::link

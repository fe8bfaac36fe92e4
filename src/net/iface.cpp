// Interface control through routing netlink.
//
// Up subscribes to link notifications before it sets the link up, so the
// notification that reports the link running cannot be missed, then waits for
// it until the timeout. Configure applies addresses, the resolver file and the
// default route in the caller's thread and leaves the announcements to a
// detached thread of their own (see garp.cpp).
#include "net/iface.h"

#include <fcntl.h>
#include <linux/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/log.h"
#include "netlink/netlink.h"

namespace korvane::net {

namespace {

constexpr uint32_t kUpRunning = IFF_UP | IFF_RUNNING;
constexpr char kResolvConf[] = "/etc/resolv.conf";

dhcp::LinkRecord toRecord(const netlink::Link& l) {
  dhcp::LinkRecord r;
  r.Name = l.name;
  r.Index = l.index;
  r.HardwareAddr = l.hardwareAddr;
  r.RawFlags = l.flags;
  return r;
}

std::vector<uint8_t> bytesOf(const dhcp::IP& ip) {
  if (auto v4 = ip.To4()) return {v4->begin(), v4->end()};
  return {ip.data(), ip.data() + ip.size()};
}

}  // namespace

// Writes the whole text to path, replacing its content (created 0644), and
// flushes it to disk.
base::Error writeWholeFile(const std::string& path, const std::string& text, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("open", path, errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::PathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // /proc and similar files refuse fsync (EINVAL): nothing to flush there.
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    int e = errno;
    close(fd);
    return base::PathError("sync", path, e);
  }
  if (close(fd) != 0) return base::PathError("close", path, errno);
  return base::Error();
}


std::function<base::Result<std::shared_ptr<dhcp::Iface>>(const std::string&)> NewIface = newDefaultIface;

base::Result<std::shared_ptr<dhcp::Iface>> newDefaultIface(const std::string& ifName) {
  auto link = netlink::LinkByName(ifName);
  if (!link.ok()) return link.error();
  return std::shared_ptr<dhcp::Iface>(std::make_shared<defaultIfaceImpl>(ifName, toRecord(*link)));
}

base::Error defaultIfaceImpl::Up(std::chrono::nanoseconds timeout) {
  if ((link.RawFlags & kUpRunning) == kUpRunning) return base::Error();
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  netlink::LinkSubscription sub;
  if (auto err = sub.Open()) return base::Errorf("Failed to subscribe to link updates. Err %w", err);
  if (auto err = netlink::LinkSetUp(link.Index)) return base::Errorf("Failed to bring up iface %s. Err %w", ifName, err);

  while (true) {
    auto ev = sub.Next(deadline);
    if (ev.timedOut) return base::Errorf("timedout waiting for link %s to come up", ifName);
    if (ev.error) {
      log::Errorf("Failed to subscribe to link updates. Err %v", ev.error);
      if (netlink::AnswerErrno(ev.error) == 0 && base::ErrnoOf(ev.error) != ENOBUFS)
        return base::New("unexpected empty link update");
      // Notifications were lost on an overrun, maybe the one we wait for:
      // ask for the link's state instead.
      auto now = netlink::LinkByIndex(link.Index);
      if (now.ok() && now->name == ifName && (now->flags & kUpRunning) == kUpRunning) return base::Error();
      continue;
    }
    if (!ev.link) return base::New("unexpected empty link update");
    if (ev.link->name == ifName && (ev.link->flags & kUpRunning) == kUpRunning) return base::Error();
  }
}

base::Error defaultIfaceImpl::Down() { return netlink::LinkSetDown(link.Index); }

base::Error defaultIfaceImpl::Configure(const dhcp::IfaceConfig& config) {
  if (auto err = applyIfaceConfig(ifName, config)) return err;
  startGARPSeries(ifName, config);
  return base::Error();
}

base::Error applyIfaceConfig(const std::string& ifName, const dhcp::IfaceConfig& config) {
  auto link = netlink::LinkByName(ifName);
  if (!link.ok()) return link.error();
  const int index = link->index;

  for (const auto& a : config.Addresses) {
    const std::string text = a.IPNet.String();
    auto bytes = bytesOf(a.IPNet.ip);
    int prefix = a.IPNet.PrefixLen();
    int family = bytes.size() == 4 ? AF_INET : AF_INET6;
    std::vector<uint8_t> broadcast;
    if (family == AF_INET && prefix >= 0 && a.IPNet.mask.size() == 4) {
      broadcast = bytes;
      for (int i = 0; i < 4; ++i) broadcast[i] = static_cast<uint8_t>(bytes[i] | ~a.IPNet.mask.data()[i]);
    } else if (family == AF_INET && prefix >= 0) {
      // A 16-byte mask of an IPv4 address: its last 4 bytes.
      const uint8_t* m = a.IPNet.mask.data() + a.IPNet.mask.size() - 4;
      prefix = dhcp::IPMask::FromBytes(m, 4).Ones();
      broadcast = bytes;
      for (int i = 0; i < 4; ++i) broadcast[i] = static_cast<uint8_t>(bytes[i] | ~m[i]);
    }
    base::Error err;
    if (prefix < 0) err = base::New("invalid network mask " + a.IPNet.mask.String());
    else err = netlink::AddrAdd(index, family, bytes, prefix, broadcast);
    // The interface already holds this address (a host repeating its
    // request): nothing to do.
    if (err && netlink::AnswerErrno(err) == EEXIST) err = base::Error();
    if (err) return base::Errorf("cannot configure %s on %s: %v", ifName, text, err);
  }

  std::string resolv;
  for (const auto& s : config.DNSServers) resolv += "nameserver " + s.String() + "\n";
  if (!config.DNSSearchList.empty()) {
    resolv += "search";
    for (const auto& d : config.DNSSearchList) resolv += " " + d;
    resolv += "\n";
  }
  if (auto err = writeWholeFile(kResolvConf, resolv, 0644)) return base::Errorf("could not write resolv.conf file %v", err);

  if (!config.Routers.empty()) {
    if (auto err = netlink::RouteDelDefault4(index)) {
      int e = netlink::AnswerErrno(err);
      if (e != ESRCH && e != EEXIST && e != ENOTEMPTY)
        return base::Errorf("could not delete default route on interface %s: %v", ifName, err);
    }
    const dhcp::IP& gw = config.Routers.front();
    dhcp::IPNet src = config.Addresses.empty() ? dhcp::IPNet{} : config.Addresses.front().IPNet;
    base::Error err;
    auto gw4 = gw.To4();
    auto src4 = src.ip.To4();
    if (!gw4 || (!src.empty() && !src4)) err = base::New("the gateway and the source must be IPv4 addresses");
    else
      err = netlink::RouteAddDefault4(index, {gw4->begin(), gw4->end()},
                                      src4 ? std::vector<uint8_t>(src4->begin(), src4->end()) : std::vector<uint8_t>{});
    if (err)
      return base::Errorf("could not add gateway %s for src %s dst %s to interface %s: %v", gw.String(), src.String(),
                          std::string("0.0.0.0/0"), ifName, err);
  }
  return base::Error();
}

}  // namespace korvane::net

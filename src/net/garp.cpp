// Gratuitous ARP: after each configuration the primary IPv4 address is
// announced twelve times, at 0, 10, 30, 70 ... 20470 ms, on a detached thread.
// Every attempt looks the interface up afresh, opens its own AF_PACKET socket
// bound to the interface and EtherType 0x0806, and sends one 60-byte frame; a
// failed attempt is logged and the series goes on unchanged.
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "net/iface.h"
#include "netlink/netlink.h"

namespace korvane::net {

namespace {

constexpr uint16_t kEtherTypeARP = 0x0806;

// Never destroyed: series may still run while the process exits.
std::mutex& gSeriesMu = *new std::mutex;
std::condition_variable& gSeriesCv = *new std::condition_variable;
// Series started and not yet finished. Read and written only under gSeriesMu.
int gSeries = 0;

// 18 bytes hold six hex pairs, five colons and the terminating NUL.
std::string macText(const std::array<uint8_t, 6>& m) {
  char buf[18];
  snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

}  // namespace

// The pause between attempts, held in a variable so that it can be replaced. Series threads call
// it without a lock, so replace it only while no series is running.
std::function<void(std::chrono::nanoseconds)> garpSleep = [](std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
};

void GoPrint(std::string& out, const ARPPacket& p, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("HardwareType", p.HardwareType)
      .Field("ProtocolType", p.ProtocolType)
      .Field("HardwareAddrLength", p.HardwareAddrLength)
      .Field("IPLength", p.IPLength)
      .Field("Operation", p.Operation)
      .Field("SenderHardwareAddr", macText(p.SenderHardwareAddr))
      .Field("SenderIP", dhcp::IP::FromBytes(p.SenderIP.data(), 4))
      .Field("TargetHardwareAddr", macText(p.TargetHardwareAddr))
      .Field("TargetIP", dhcp::IP::FromBytes(p.TargetIP.data(), 4))
      .End();
}

// Sender and target IP are both the announced address, which is what makes the ARP gratuitous. A
// hardware address longer than 6 bytes is cut to its first 6, a shorter one is refused.
base::Result<ARPPacket> newGARPPacket(const std::vector<uint8_t>& hwaddr, const dhcp::IP& ip) {
  if (hwaddr.size() < 6) return base::New("invalid hardware address");
  auto v4 = ip.To4();
  if (!v4) return base::New("invalid IPv4 address");
  ARPPacket p;
  std::memcpy(p.SenderHardwareAddr.data(), hwaddr.data(), 6);
  p.SenderIP = *v4;
  p.TargetHardwareAddr.fill(0xff);
  p.TargetIP = *v4;
  return p;
}

// The put calls advance one shared cursor, so their order is the wire layout. The Ethernet header
// takes 14 bytes and the ARP body 28, which leaves 18 of the 60 bytes as zero padding.
std::array<uint8_t, 60> garpFrame(const ARPPacket& p) {
  std::array<uint8_t, 60> f{};
  uint8_t* o = f.data();
  auto put16 = [&](uint16_t v) {
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  };
  auto put = [&](const uint8_t* s, size_t n) {
    std::memcpy(o, s, n);
    o += n;
  };
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  put(broadcast, 6);
  put(p.SenderHardwareAddr.data(), 6);
  put16(kEtherTypeARP);
  put16(p.HardwareType);
  put16(p.ProtocolType);
  *o++ = p.HardwareAddrLength;
  *o++ = p.IPLength;
  put16(p.Operation);
  put(p.SenderHardwareAddr.data(), 6);
  put(p.SenderIP.data(), 4);
  put(p.TargetHardwareAddr.data(), 6);
  put(p.TargetIP.data(), 4);
  return f;  // the rest stays zero: padding to the 46-byte minimum payload
}

// Makes one complete attempt and keeps nothing for the next. Once the socket is open, every way
// out has to close it, because fd is a plain descriptor without an owner.
base::Error sendGARP(const std::string& ifName, const dhcp::IfaceConfig& config) {
  auto link = netlink::LinkByName(ifName);
  if (!link.ok()) return base::Errorf("Failed get interface by name %s. Err %w", ifName, link.error());

  // SOCK_RAW sends the buffer as it stands, which is why garpFrame writes the Ethernet header
  // itself.
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherTypeARP));
  base::Error err;
  if (fd < 0) {
    err = base::SyscallError("socket", errno);
  } else {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEtherTypeARP);
    sll.sll_ifindex = link->index;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) err = base::SyscallError("bind", errno);
  }
  // Socket and bind failures meet here. Their errno is already stored in err, so the close cannot
  // overwrite it.
  if (err) {
    if (fd >= 0) close(fd);
    return base::Errorf("Failed create a GARP client. Err %w", err);
  }

  // The first configured address is the one announced. With no addresses a default IP is passed
  // on, and the check is left to newGARPPacket.
  dhcp::IP ip = config.Addresses.empty() ? dhcp::IP() : config.Addresses.front().IPNet.ip;
  auto packet = newGARPPacket(link->hardwareAddr, ip);
  if (!packet.ok()) {
    close(fd);
    return base::Errorf("Failed to create a GARP packet. Err %w", packet.error());
  }

  auto frame = garpFrame(*packet);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(kEtherTypeARP);
  to.sll_ifindex = link->index;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  ssize_t n = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) err = base::SyscallError("sendto", errno);
  else if (static_cast<size_t>(n) != frame.size()) err = base::New("short write");
  close(fd);
  if (err) return base::Errorf("Failed to send GARP packet. Err %w", err);

  log::Infof("Sent GARP packet %+v", *packet);
  return base::Error();
}

// The pause doubles after each attempt, whether it succeeded or not: 10, 20 and 40 ms put the
// fourth frame at 70 ms. A pause also follows the last attempt, so the function returns about
// 40.95 seconds after it began, and the series counts as running until then.
void sendGARPs(const std::string& ifName, const dhcp::IfaceConfig& config) {
  std::chrono::nanoseconds pause = kGARPFirstPause;
  for (int i = 0; i < kGARPAttempts; ++i) {
    if (auto err = sendGARP(ifName, config)) log::Errorf("Failed to send GARP. Err %v", err);
    garpSleep(pause);
    pause *= 2;
  }
}

void startGARPSeries(const std::string& ifName, const dhcp::IfaceConfig& config) {
  {
    // Counted before the thread exists, so a waitGARPSeriesDone call right after this function
    // returns cannot miss the new series.
    std::lock_guard<std::mutex> g(gSeriesMu);
    ++gSeries;
  }
  // The thread is detached and outlives the caller's arguments, so it works on its own copies of
  // the name and the configuration.
  std::thread([name = ifName, cfg = config] {
    sendGARPs(name, cfg);
    std::lock_guard<std::mutex> g(gSeriesMu);
    --gSeries;
    gSeriesCv.notify_all();
  }).detach();
}

// A snapshot: the count may change as soon as the lock is released.
int garpSeriesRunning() {
  std::lock_guard<std::mutex> g(gSeriesMu);
  return gSeries;
}

// Returns true once no series is running, at once if that is already so, and false if the timeout
// passes first. The count covers all interfaces, and a series started during the wait prolongs it.
// The predicate is checked under the lock, so spurious wakeups do no harm.
bool waitGARPSeriesDone(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> l(gSeriesMu);
  return gSeriesCv.wait_for(l, timeout, [] { return gSeries == 0; });
}

}  // namespace korvane::net

// Gratuitous ARP. Every attempt looks the interface up afresh, opens its own
// AF_PACKET socket bound to the interface and EtherType 0x0806, and sends one
// 60-byte frame; a failed attempt is logged and the series goes on unchanged.
#include "net/link/garp.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/fd.h"
#include "base/log.h"
#include "net/link/netlink.h"

namespace korvane::net::link {

namespace {

constexpr uint16_t kEtherTypeARP = 0x0806;

}  // namespace

// Inverts WaitFor, so a cancelled context yields false, the value on which sendGARPs returns.
bool GarpSleep(const base::Context& ctx, std::chrono::nanoseconds pause) { return !ctx.WaitFor(pause); }

// ---- Announcer ----

Announcer::Announcer(GARPSleep sleep) : sleep_(std::move(sleep)) {}

Announcer::~Announcer() { Stop(); }

// The lambda copies the name and config because the series outlives this call and the caller's
// references may be gone by then. It reaches ctx_ and sleep_ through this, so the Announcer must
// not go away before its threads are joined.
void Announcer::Start(const std::string& ifName, const IfaceConfig& config) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_) return;
  // Counted before the thread exists, so Running and WaitIdle include the series as soon as Start
  // returns.
  ++running_;
  try {
    series_.Start([this, name = ifName, cfg = config] {
      sendGARPs(name, cfg, ctx_, sleep_);
      // Locked only once the sends are over. Holding mu_ through the pauses would block Start,
      // Stop and Running for the length of the series.
      std::lock_guard<std::mutex> g(mu_);
      --running_;
      idle_.notify_all();
    });
  } catch (const std::system_error&) {
    // When no thread was started, no lambda will lower the count. Without this, WaitIdle could
    // never see zero again.
    --running_;
    throw;
  }
}

void Announcer::Stop() {
  {
    // The lock covers only the flag and is released before JoinAll, because each ending series
    // needs mu_ to lower running_; joining under it would deadlock. Once the flag is set, no later
    // Start can add a thread behind the join.
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  // Cancelling comes before joining, otherwise the join could sit through a pause of up to 20480
  // ms.
  ctx_.Cancel();
  series_.JoinAll();
}

int Announcer::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

bool Announcer::WaitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is tested before the first wait, so an idle Announcer returns true even with a
  // zero timeout. Waiting releases mu_, which lets a series finish.
  return idle_.wait_for(l, timeout, [this] { return running_ == 0; });
}

// ---- packets ----

base::Result<ARPPacket> NewGARPPacket(const std::vector<uint8_t>& hwaddr, const base::IP& ip) {
  // The copy below takes exactly 6 bytes: a shorter address would be read past its end, and a
  // longer one is cut.
  if (hwaddr.size() < 6) return base::New("invalid hardware address");
  auto v4 = ip.To4();
  if (!v4) return base::New("invalid IPv4 address");
  ARPPacket p;
  std::memcpy(p.SenderHardwareAddr.data(), hwaddr.data(), 6);
  // Sender and target carry the same address, which is what makes the ARP gratuitous; Operation
  // keeps its default 1, a request.
  p.SenderIP = *v4;
  p.TargetHardwareAddr.fill(0xff);
  p.TargetIP = *v4;
  return p;
}

std::array<uint8_t, 60> GarpFrame(const ARPPacket& p) {
  std::array<uint8_t, 60> f{};
  uint8_t* o = f.data();
  // Writes the high byte first, as network order demands on any host: 0x0806 becomes 08 06. Values
  // are therefore passed in without htons.
  auto put16 = [&](uint16_t v) {
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  };
  auto put = [&](const uint8_t* s, size_t n) {
    std::memcpy(o, s, n);
    o += n;
  };
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The Ethernet header takes 6 + 6 + 2 = 14 bytes and the ARP body 8 + 6 + 4 + 6 + 4 = 28, so 42
  // of the 60 are written and 18 remain zero.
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

base::Error sendGARP(const std::string& ifName, const IfaceConfig& config) {
  auto rec = LinkByName(ifName);
  if (!rec.ok()) return base::Errorf("Failed get interface by name {}. Err {}", ifName, base::Cause(rec.error()));

  // SOCK_RAW means the frame must bring its own Ethernet header, which GarpFrame builds.
  base::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherTypeARP)));
  if (!fd) return base::Errorf("Failed create a GARP client. Err {}", base::Cause(base::SyscallError("socket", errno)));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(kEtherTypeARP);
  sll.sll_ifindex = rec->Index;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
    return base::Errorf("Failed create a GARP client. Err {}", base::Cause(base::SyscallError("bind", errno)));

  base::IP ip = config.Addresses.empty() ? base::IP() : config.Addresses.front().IPNet.IP;
  auto packet = NewGARPPacket(rec->HardwareAddr, ip);
  if (!packet.ok()) return base::Errorf("Failed to create a GARP packet. Err {}", base::Cause(packet.error()));

  auto frame = GarpFrame(*packet);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(kEtherTypeARP);
  to.sll_ifindex = rec->Index;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  ssize_t n = ::sendto(fd.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  base::Error err;
  if (n < 0) err = base::SyscallError("sendto", errno);
  else if (static_cast<size_t>(n) != frame.size()) err = base::New("short write");
  if (err) return base::Errorf("Failed to send GARP packet. Err {}", base::Cause(err));

  log::Infof("Sent GARP packet {:+}", *packet);
  return base::Error();
}

void sendGARPs(const std::string& ifName, const IfaceConfig& config, const base::Context& ctx, const GARPSleep& sleep) {
  std::chrono::nanoseconds pause = kGARPFirstPause;
  for (int i = 0; i < kGARPAttempts; ++i) {
    if (auto err = sendGARP(ifName, config)) log::Errorf("Failed to send GARP. Err {}", err);
    // The pause also follows the last attempt: the twelfth lasts 20480 ms, so an uncancelled
    // series counts as running for at least 40950 ms in total.
    if (!sleep(ctx, pause)) return;
    pause *= 2;
  }
}

}  // namespace korvane::net::link

auto fmt::formatter<korvane::net::link::ARPPacket>::format(const korvane::net::link::ARPPacket& p,
                                                             format_context& ctx) const -> format_context::iterator {
  return korvane::base::Struct(ctx.out(), Plus)
      .Field("HardwareType", p.HardwareType)
      .Field("ProtocolType", p.ProtocolType)
      .Field("HardwareAddrLength", p.HardwareAddrLength)
      .Field("IPLength", p.IPLength)
      .Field("Operation", p.Operation)
      .Field("SenderHardwareAddr", korvane::base::HardwareAddrString(p.SenderHardwareAddr))
      .Field("SenderIP", korvane::base::IP::FromBytes(p.SenderIP))
      .Field("TargetHardwareAddr", korvane::base::HardwareAddrString(p.TargetHardwareAddr))
      .Field("TargetIP", korvane::base::IP::FromBytes(p.TargetIP))
      .End();
}

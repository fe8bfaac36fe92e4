// The engine's link-layer socket. A packet socket sees every IPv4 frame of
// the interface; a classic BPF program keeps only unfragmented UDP to port
// 68 so that the receive queue never fills up with foreign traffic between
// two exchanges (a full queue would drop the server's answer).
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "net/dhcp4/conn.h"
#include "net/dhcp4/packet.h"

namespace korvane::net::dhcp4 {

namespace {

// Largest frame payload read; anything longer is dropped.
constexpr size_t kMaxPacket = 16 * 1024;

class RawConn : public Conn {
 public:
  RawConn(base::UniqueFd fd, int ifindex, Clock& clock)
      : fd_(std::move(fd)), ifindex_(ifindex), clock_(clock), buf_(kMaxPacket) {}

  base::Error Send(std::span<const uint8_t> packet) override {
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = ifindex_;
    to.sll_halen = ETH_ALEN;
    std::memset(to.sll_addr, 0xff, ETH_ALEN);
    ssize_t n = ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0) return base::SyscallError("sendto", errno);
    if (static_cast<size_t>(n) != packet.size()) return base::New("short write on packet socket");
    return base::Error();
  }

  base::Result<std::optional<Bytes>> Receive(TimePoint deadline, const base::Context& ctx) override {
    while (true) {
      auto ready = clock_.WaitReadable(fd_.get(), deadline, ctx);
      if (!ready.ok()) return ready.error();
      if (!*ready) return std::optional<Bytes>();
      auto pkt = ReadOne();
      if (!pkt.ok()) return pkt.error();
      if (*pkt) return pkt;
    }
  }

  void Drain() override {
    for (int i = 0; i < 100000; ++i) {
      auto pkt = ReadOne();
      if (!pkt.ok() || lastWasEmpty_) return;
    }
  }

  base::Error Close() override { return fd_.Close(); }

 private:
  // One frame: a packet, nullopt for a frame to skip (and when none is
  // queued, with lastWasEmpty_ set), or an error.
  base::Result<std::optional<Bytes>> ReadOne() {
    lastWasEmpty_ = false;
    struct sockaddr_ll from = {};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        lastWasEmpty_ = true;
        return std::optional<Bytes>();
      }
      return base::SyscallError("recvfrom", errno);
    }
    if (from.sll_pkttype == PACKET_OUTGOING) return std::optional<Bytes>();
    if (static_cast<size_t>(n) > buf_.size()) return std::optional<Bytes>();  // truncated
    return std::optional<Bytes>(Bytes(buf_.begin(), buf_.begin() + n));
  }

  base::UniqueFd fd_;
  int ifindex_;
  Clock& clock_;
  Bytes buf_;
  bool lastWasEmpty_ = false;
};

// ip[9] == UDP, no fragment, UDP destination port == 68.
base::Error AttachFilter(int fd) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 6),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3fff, 4, 0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClientPort, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0x40000),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    return base::SyscallError("setsockopt SO_ATTACH_FILTER", errno);
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<Conn>> NewRawConn(const link::LinkRecord& rec, Clock& clock) {
  base::UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP)));
  if (!fd) return base::SyscallError("socket", errno);
  if (auto err = AttachFilter(fd.get())) return err;
  struct sockaddr_ll addr = {};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_IP);
  addr.sll_ifindex = rec.Index;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::SyscallError("bind", errno);
  auto conn = std::make_unique<RawConn>(std::move(fd), rec.Index, clock);
  // Frames of other interfaces may have queued before the bind.
  conn->Drain();
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace korvane::net::dhcp4

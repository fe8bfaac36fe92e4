/*
 * Turns small calls into routing netlink messages, and the kernel's answers into errors or link
 * records. A request is built in a local buffer, then sent on a socket of its own and read until
 * the exchange ends. Lookups pass a callback that parses the link message; changes pass none and
 * rely on the acknowledgement. The subscription instead keeps one socket joined to the link group:
 * Open must succeed before Next, which hands out queued records before it reads another datagram.
 */
#include "net/link/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace korvane::net::link {

namespace {

// The kernel answers at once; this only bounds a wedged socket.
constexpr int kReceiveTimeoutSeconds = 10;
constexpr size_t kBufferSize = 64 * 1024;

base::Error AnswerError(int errnum) {
  return base::Error::New(std::strerror(errnum), std::make_shared<AnswerKind>(errnum));
}

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// groups is a bitmask of multicast groups, 0 for plain requests. On failure errno is read into the
// error before nl goes out of scope, since closing the socket could overwrite it.
base::Result<Socket> OpenSocket(unsigned groups) {
  Socket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return base::SyscallError("socket(NETLINK_ROUTE)", errno);
  if (mnl_socket_bind(nl.get(), groups, MNL_SOCKET_AUTOPID) < 0) return base::SyscallError("bind(netlink)", errno);
  // Applies to each receive rather than to the whole exchange: a silent socket makes recvfrom fail
  // with EAGAIN, which ends Request's loop.
  timeval tv{kReceiveTimeoutSeconds, 0};
  if (setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return base::SyscallError("setsockopt(SO_RCVTIMEO)", errno);
  return nl;
}

// Starts a request of type in buf with a fixed header of T; returns both.
template <typename T>
std::pair<nlmsghdr*, T*> NewRequest(std::vector<char>& buf, uint16_t type, uint16_t flags) {
  // Both returned pointers point into buf, so it must outlive the request and must not be resized
  // after this. The zeros stand for the header fields a caller leaves unset.
  buf.assign(MNL_SOCKET_BUFFER_SIZE, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  return {nlh, static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)))};
}

LinkRecord ParseLink(const nlmsghdr* nlh) {
  LinkRecord link;
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  link.Index = ifi->ifi_index;
  link.RawFlags = ifi->ifi_flags;
  mnl_attr_parse(
      nlh, sizeof(*ifi),
      [](const nlattr* attr, void* data) -> int {
        auto* l = static_cast<LinkRecord*>(data);
        switch (mnl_attr_get_type(attr)) {
          case IFLA_IFNAME:
            // The check for a terminating NUL comes before the payload is read as a C string; a
            // name that fails it leaves Name as it was.
            if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) l->Name = mnl_attr_get_str(attr);
            break;
          case IFLA_ADDRESS: {
            auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
            l->HardwareAddr.assign(p, p + mnl_attr_get_payload_len(attr));
            break;
          }
          default:
            break;
        }
        return MNL_CB_OK;
      },
      &link);
  return link;
}

// Sends the request in buf (one message, with NLM_F_ACK set by the caller when
// no data answer is expected) and reads until the acknowledgement, an error
// answer or the end of a data answer; onData sees every data message.
base::Error Request(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& onData = nullptr) {
  auto nl = OpenSocket(0);
  if (!nl.ok()) return nl.error();
  // One fixed number is enough, as the socket carries a single request.
  nlh->nlmsg_seq = 1;
  unsigned portid = mnl_socket_get_portid(nl->get());
  if (mnl_socket_sendto(nl->get(), nlh, nlh->nlmsg_len) < 0) return base::SyscallError("sendto(netlink)", errno);
  std::vector<char> buf(kBufferSize);
  while (true) {
    ssize_t n = mnl_socket_recvfrom(nl->get(), buf.data(), buf.size());
    if (n < 0) return base::SyscallError("recvfrom(netlink)", errno);
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len)) {
      if (m->nlmsg_seq != 1 || m->nlmsg_pid != portid) continue;  // not ours
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return base::New("netlink: truncated error answer");
        auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
        // Zero is the acknowledgement. Errors arrive negated, so -19 is turned into 19 (ENODEV).
        if (e->error == 0) return base::Error();
        return AnswerError(-e->error);
      }
      if (m->nlmsg_type == NLMSG_DONE) return base::Error();
      if (onData) onData(m);
      // A single (non-multipart) answer ends the exchange unless an ack follows.
      if (!(m->nlmsg_flags & NLM_F_MULTI) && !(nlh->nlmsg_flags & NLM_F_ACK)) return base::Error();
    }
  }
}

// With a name the index is 0 and the kernel searches by IFLA_IFNAME; without one the index
// decides. Neither NLM_F_DUMP nor NLM_F_ACK is set, so Request returns after the single answer.
base::Result<LinkRecord> GetLink(const std::string* name, int index) {
  std::vector<char> buf;
  auto [nlh, ifi] = NewRequest<ifinfomsg>(buf, RTM_GETLINK, NLM_F_REQUEST);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  if (name) {
    // IFNAMSIZ (16) counts the terminator, so 15 characters is the longest name. An embedded NUL
    // would cut the text short in c_str() and look up another link: "eth0\0x" would find eth0.
    if (name->empty() || name->size() >= IFNAMSIZ || name->find('\0') != std::string::npos)
      return base::NotFound("Link not found");
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name->c_str());
  }
  std::optional<LinkRecord> found;
  auto err = Request(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK && !found) found = ParseLink(m);
  });
  if (err) {
    // AnswerErrno is 0 for socket failures, so these pass through unchanged and only the kernel's
    // ENODEV becomes not-found.
    int e = AnswerErrno(err);
    if (e == ENODEV) return base::NotFound("Link not found", err);
    return err;
  }
  if (!found) return base::NotFound("Link not found");
  return *found;
}

base::Error SetFlags(int index, unsigned flags) {
  std::vector<char> buf;
  auto [nlh, ifi] = NewRequest<ifinfomsg>(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  // ifi_change masks which flags the kernel touches: with IFF_UP alone, flags of 0 takes the link
  // down and leaves the other flags as they are.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = flags;
  return Request(nlh);
}

}  // namespace

int AnswerErrno(const base::Error& err) {
  const AnswerKind* k = base::As<AnswerKind>(err);
  return k ? k->Errnum : 0;
}

base::Result<LinkRecord> LinkByName(const std::string& name) { return GetLink(&name, 0); }
base::Result<LinkRecord> LinkByIndex(int index) {
  if (index <= 0) return base::NotFound("Link not found");
  return GetLink(nullptr, index);
}

base::Error LinkSetUp(int index) { return SetFlags(index, IFF_UP); }
base::Error LinkSetDown(int index) { return SetFlags(index, 0); }

base::Error AddrAdd(int index, int family, const std::vector<uint8_t>& addr, int prefixLen,
                    const std::vector<uint8_t>& broadcast) {
  size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || addr.size() != want) return base::New("netlink: address of the wrong length for its family");
  // Up to 32 for IPv4 and 128 for IPv6. Checked before the cast to uint8_t below, which would turn
  // 256 into 0.
  if (prefixLen < 0 || prefixLen > static_cast<int>(want * 8)) return base::New("netlink: invalid prefix length");
  std::vector<char> buf;
  auto [nlh, ifa] = NewRequest<ifaddrmsg>(buf, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  ifa->ifa_family = static_cast<uint8_t>(family);
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefixLen);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(index);
  mnl_attr_put(nlh, IFA_LOCAL, addr.size(), addr.data());
  mnl_attr_put(nlh, IFA_ADDRESS, addr.size(), addr.data());
  // A broadcast of another size, or one given for IPv6, is left out without an error.
  if (family == AF_INET && broadcast.size() == 4) mnl_attr_put(nlh, IFA_BROADCAST, 4, broadcast.data());
  return Request(nlh);
}

base::Error RouteDelDefault4(int index) {
  std::vector<char> buf;
  auto [nlh, rtm] = NewRequest<rtmsg>(buf, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 0;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  rtm->rtm_type = RTN_UNSPEC;         // any type
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(index));
  return Request(nlh);
}

base::Error RouteAddDefault4(int index, const std::vector<uint8_t>& gateway, const std::vector<uint8_t>& src) {
  if (gateway.size() != 4 || (!src.empty() && src.size() != 4))
    return base::New("netlink: IPv4 route with a non-IPv4 address");
  std::vector<char> buf;
  // NLM_F_EXCL makes the kernel answer EEXIST rather than replace an equal route.
  auto [nlh, rtm] = NewRequest<rtmsg>(buf, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 0;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_BOOT;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put(nlh, RTA_GATEWAY, 4, gateway.data());
  if (!src.empty()) mnl_attr_put(nlh, RTA_PREFSRC, 4, src.data());
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(index));
  return Request(nlh);
}

// ---- LinkSubscription ----

LinkSubscription::~LinkSubscription() {
  if (nl_) mnl_socket_close(nl_);
}

// Only changes after the bind are delivered, so open before reading a link's state, or a change in
// between goes unseen. The socket then belongs to nl_ until the destructor closes it; call this
// once per object.
base::Error LinkSubscription::Open() {
  auto nl = OpenSocket(RTMGRP_LINK);
  if (!nl.ok()) return nl.error();
  nl_ = nl->release();
  buf_.resize(kBufferSize);
  return base::Error();
}

LinkSubscription::Event LinkSubscription::Next(std::chrono::steady_clock::time_point deadline) {
  Event ev;
  if (!nl_) {
    ev.Error = base::New("link subscription is not open");
    return ev;
  }
  // Queued records are returned even when the deadline has passed.
  while (pending_.empty()) {
    // Rounded up: 0.4 ms left becomes 1, where cutting it to 0 would report a timeout early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ev.TimedOut = true;
      return ev;
    }
    pollfd p{mnl_socket_get_fd(nl_), POLLIN, 0};
    // The cap keeps the cast within int; a 90 s wait polls for 60 s, then for the remaining 30.
    int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      ev.Error = base::SyscallError("poll(netlink)", errno);
      return ev;
    }
    if (rc == 0) continue;
    // MSG_DONTWAIT keeps a wake-up without data from blocking past the deadline; it shows as
    // EAGAIN and the wait goes on.
    ssize_t n = recv(mnl_socket_get_fd(nl_), buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      ev.Error = base::SyscallError("recvfrom(netlink)", errno);  // ENOBUFS: notifications were lost
      return ev;
    }
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len)) {
      // ParseLink reads the fixed header unchecked, so short messages are dropped here. A new,
      // changed or removed link gives the same kind of record, and the event does not say which.
      if ((m->nlmsg_type == RTM_NEWLINK || m->nlmsg_type == RTM_DELLINK) &&
          m->nlmsg_len >= mnl_nlmsg_size(sizeof(ifinfomsg)))
        pending_.push_back(ParseLink(m));
    }
  }
  ev.Link = std::move(pending_.front());
  pending_.erase(pending_.begin());
  return ev;
}

}  // namespace korvane::net::link

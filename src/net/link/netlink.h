// Routing netlink over libmnl: the few requests the guest network needs (link
// lookup, link up/down, interface addresses, the IPv4 default route) and a
// subscription to link notifications. The link record they return is the
// package's LinkRecord; the system's list of interfaces is read here too.
//
// Every request opens its own socket, sends one message, and reads until the
// kernel's acknowledgement, with a receive deadline; nothing is shared between
// threads. A negative acknowledgement becomes an error carrying AnswerKind
// (the errno the kernel answered with), so callers can tell "the kernel said
// no" from a failure of the socket itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/link/link.h"

struct mnl_socket;

namespace korvane::net::link {

// An error answer of the kernel to a request.
struct AnswerKind : base::ErrnoKind {
  using base::ErrnoKind::ErrnoKind;
};
// The errno of the kernel's error answer in err's chain, or 0 when err is not one.
int AnswerErrno(const base::Error& err);

// Text of a missing link: "Link not found" (not-found kind; the kernel's
// answer is wrapped below it).
base::Result<LinkRecord> LinkByName(const std::string& name);
base::Result<LinkRecord> LinkByIndex(int index);
base::Error LinkSetUp(int index);
base::Error LinkSetDown(int index);

// Adds an address to a link: family AF_INET (4 bytes) or AF_INET6 (16 bytes);
// the address is both local and peer address; broadcast (IPv4 only, may be
// empty) is the subnet's broadcast address. Fails with EEXIST (as an answer)
// when the link already holds it.
base::Error AddrAdd(int index, int family, const std::vector<uint8_t>& addr, int prefixLen,
                    const std::vector<uint8_t>& broadcast);

// Deletes the IPv4 default route (0.0.0.0/0) through the link, main table.
base::Error RouteDelDefault4(int index);
// Adds the IPv4 default route through gateway on the link with the preferred
// source src (4 bytes each; src may be empty).
base::Error RouteAddDefault4(int index, const std::vector<uint8_t>& gateway, const std::vector<uint8_t>& src);

// Link notifications (the RTNLGRP_LINK multicast group), without a listing of
// existing links. Not thread-safe: one reader.
class LinkSubscription {
 public:
  LinkSubscription() = default;
  ~LinkSubscription();
  LinkSubscription(const LinkSubscription&) = delete;
  LinkSubscription& operator=(const LinkSubscription&) = delete;

  base::Error Open();

  struct Event {
    std::optional<LinkRecord> Link;  // a notification (nullopt with TimedOut or Error)
    bool TimedOut = false;           // the deadline passed first
    base::Error Error;               // a receive failure (e.g. notifications lost on overrun)
  };
  // Waits for the next link notification until deadline.
  Event Next(std::chrono::steady_clock::time_point deadline);

 private:
  mnl_socket* nl_ = nullptr;
  std::vector<char> buf_;
  std::vector<LinkRecord> pending_;  // notifications of one datagram not yet returned
};

}  // namespace korvane::net::link

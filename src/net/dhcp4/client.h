// Package dhcp4: the DHCPv4 engine (RFC 2131/2132) under the lease holder:
// the message codec (message.h), IPv4/UDP framing for a link-layer socket
// (packet.h), the raw socket itself (conn.h) and the client of one interface
// with its retransmissions (this file). Depends on net/link (the link record
// of the interface it is made for) and base.
//
// The DHCPv4 client of one interface: DISCOVER/OFFER, REQUEST/ACK and
// RELEASE over a link-layer connection, with retransmission.
//
// Every exchange runs the same state machine (sendAndRead): Sending puts the
// message on the wire, Waiting reads answers until the current wait ends,
// then Sending again with a wait twice as long, until an answer matches
// (Matched) or the transmissions are used up (Exhausted), the deadline passes
// or the caller cancels. Answers match by transaction id and message type
// (and for a REQUEST by the server identifier of the OFFER); everything else
// is skipped. The clock and the connection are injected, so the machine runs
// on a test's clock and fake link as it runs on the real ones. A wait ends
// as soon as the caller's context is done, whatever the clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/dhcp4/clock.h"
#include "net/dhcp4/conn.h"
#include "net/dhcp4/message.h"

namespace korvane::net::dhcp4 {

struct Settings {
  // Transmissions per exchange.
  int Retransmissions = 3;
  // Wait after the first transmission; each further one waits twice as long.
  Duration FirstWait = std::chrono::seconds(5);
  // Receives "sent message", "received message" lines with the message
  // summary; none when empty.
  std::function<void(const std::string& what, const Message& m)> Trace;
  // Source of transaction ids; random when empty.
  std::function<base::Result<uint32_t>()> NewXID;
};

// The debug trace to standard error: "[dhcpv4] 2006/01/02 15:04:05 what: summary".
std::function<void(const std::string&, const Message&)> StderrTrace();

struct Lease {
  Message Offer;
  Message ACK;
  std::chrono::system_clock::time_point CreationTime;
};

class Client {
 public:
  Client(std::unique_ptr<Conn> conn, Clock& clock, Bytes hwaddr, Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // For an interface: its record (index, hardware address) from the system,
  // a raw socket on it.
  static base::Result<std::unique_ptr<Client>> New(const std::string& ifName, Settings settings,
                                                   Clock& clock = SystemClock());

  // DISCOVER -> OFFER, REQUEST -> ACK. `extra` goes into both messages.
  // The wait ends early when ctx is cancelled or `deadline` (on the client's
  // clock) passes, with the context's error.
  base::Result<Lease> Request(const base::Context& ctx, std::optional<TimePoint> deadline, const Options& extra);
  // REQUEST -> ACK from a stored OFFER; Offer of the result is that OFFER.
  base::Result<Lease> RequestFromOffer(const base::Context& ctx, std::optional<TimePoint> deadline,
                                       const Message& offer, const Options& extra);
  // One DHCPRELEASE from the leased address to the ACK's server identifier;
  // no answer is awaited. Everything else is sent from 0.0.0.0 to the
  // broadcast address.
  base::Error Release(const Lease* lease);
  base::Error Close();

  const Bytes& HWAddr() const { return hwaddr_; }

  static const base::Error& ErrNoMatchingResponse();

 private:
  base::Result<Message> SendAndRead(const base::Context& ctx, std::optional<TimePoint> deadline, const Message& msg,
                                    const base::IP& dst, const std::function<bool(const Message&)>& match);
  base::Error Send(const Message& msg, const base::IP& src, const base::IP& dst, const std::string& traceWhat);
  base::Result<Message> NewDiscovery(const Options& extra);
  static Message NewRequestFromOffer(const Message& offer, const Options& extra);

  std::unique_ptr<Conn> conn_;
  Clock& clock_;
  Bytes hwaddr_;
  Settings settings_;
};

}  // namespace korvane::net::dhcp4

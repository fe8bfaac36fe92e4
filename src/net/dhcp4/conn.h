// The link the DHCP engine talks over: IPv4 packets out in link-layer
// broadcast frames, IPv4 packets for the client port in.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/dhcp4/clock.h"
#include "net/dhcp4/message.h"
#include "net/link/link.h"

namespace korvane::net::dhcp4 {

class Conn {
 public:
  virtual ~Conn() = default;
  // Sends one IPv4 packet in a frame to the link-layer broadcast address.
  virtual base::Error Send(std::span<const uint8_t> packet) = 0;
  // The next IPv4 packet received before the deadline (on the client's
  // clock), nullopt once the deadline is reached, or ctx's error as soon as
  // ctx is done.
  virtual base::Result<std::optional<Bytes>> Receive(TimePoint deadline, const base::Context& ctx) = 0;
  // Drops whatever was received so far.
  virtual void Drain() {}
  virtual base::Error Close() = 0;
};

// An AF_PACKET socket for IPv4 bound to the link (by its index), filtered in
// the kernel to UDP datagrams for the client port, waiting through clock.
base::Result<std::unique_ptr<Conn>> NewRawConn(const link::LinkRecord& rec, Clock& clock);

}  // namespace korvane::net::dhcp4

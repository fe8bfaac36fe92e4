// The link the DHCP engine talks over: IPv4 packets out in link-layer
// broadcast frames, IPv4 packets for the client port in.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "dhcp4/clock.h"
#include "dhcp4/message.h"

namespace korvane::dhcp4 {

class Conn {
 public:
  virtual ~Conn() = default;
  // Sends one IPv4 packet in a frame to the link-layer broadcast address.
  virtual base::Error Send(std::span<const uint8_t> packet) = 0;
  // The next IPv4 packet received before the deadline (on the client's
  // clock), or nullopt once the deadline is reached.
  virtual base::Result<std::optional<Bytes>> Receive(TimePoint deadline) = 0;
  // Drops whatever was received so far.
  virtual void Drain() {}
  virtual base::Error Close() = 0;
};

// Hardware address and index of an interface, from the system's interface list.
struct LinkInfo {
  int index = 0;
  Bytes hwaddr;
};
base::Result<LinkInfo> LookupLink(const std::string& ifName);

// An AF_PACKET socket for IPv4 bound to one interface, filtered in the
// kernel to UDP datagrams for the client port, waiting through clock.
base::Result<std::unique_ptr<Conn>> NewRawConn(const LinkInfo& link, Clock& clock);

}  // namespace korvane::dhcp4

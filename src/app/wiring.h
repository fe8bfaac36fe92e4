// The service's parts joined as the service runs them. main and the tests of
// the handlers make them here, so that the tests exercise the real wiring.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/handlers.h"
#include "api/http.h"
#include "disk/disk.h"
#include "image/client.h"
#include "net/link/garp.h"
#include "net/net.h"

namespace korvane::app {

// What may stand in for the parts that reach beyond this machine; a member
// left empty keeps the service's own.
struct Seams {
  // One trace of the network check after a failed registry request (the
  // service runs ICMP traceroutes: net::doDefaultTraceroute).
  std::function<void(const std::string& destination)> DoTraceroute;
  // The registry client of one image request (the service's: the file-system
  // appliers under the process-wide image bounds).
  image::ClientFactory NewClient;
};

// The guest network (netlink-backed interfaces whose configurations the
// announcer makes known, lease holders with DHCPv4 clients on raw sockets
// and the machine's clock, traceroutes), the registry clients, the disks
// (prepared through the system's own calls and mkfs), and the HTTP handlers
// over them.
class ServiceParts {
 public:
  explicit ServiceParts(Seams seams = {});
  ServiceParts(const ServiceParts&) = delete;
  ServiceParts& operator=(const ServiceParts&) = delete;

  // The router with the service's routes over these parts, which must
  // outlive it.
  api::Handler Handler() const;
  net::Network& Network() { return network_; }
  // Ends the announcements' pauses at once and joins them (at shutdown,
  // after the network was shut down).
  void StopAnnouncing() { garps_.Stop(); }

 private:
  Seams seams_;
  net::link::Announcer garps_;
  net::Network network_;
  image::Deps imageDeps_;
  disk::Disks disks_;
  api::Services services_;
};

}  // namespace korvane::app

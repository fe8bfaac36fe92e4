// The netlink-backed Iface.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/link/garp.h"
#include "net/link/link.h"

namespace korvane::net::link {

// Holds the name and the link record captured at creation and the announcer
// its configurations are announced through; no mutable state.
class defaultIfaceImpl : public Iface {
 public:
  defaultIfaceImpl(std::string name, LinkRecord rec, Announcer& announcer)
      : ifName(std::move(name)), link(std::move(rec)), garps(announcer) {}

  base::Error Configure(const IfaceConfig& config) override;
  base::Error Down() override;
  std::string GetIfaceName() const override { return ifName; }
  LinkRecord GetLink() const override { return link; }
  base::Error Up(std::chrono::nanoseconds timeout) override;

 private:
  std::string ifName;
  LinkRecord link;
  Announcer& garps;
};

// The Iface of an interface by name: looks the link up through netlink and
// returns the lookup's error unchanged. Its configurations are announced
// through garps, which must outlive it. (The network configuration's
// NewIface in the service.)
base::Result<std::shared_ptr<Iface>> NewDefaultIface(const std::string& ifName, Announcer& garps);

// Applies addresses, resolver file and default route to the interface (the
// first half of Configure).
base::Error ApplyIfaceConfig(const std::string& ifName, const IfaceConfig& config);

}  // namespace korvane::net::link

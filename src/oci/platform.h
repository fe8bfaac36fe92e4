// Platform matching: which platforms an image may be taken for, and in which
// order of preference.
#pragma once

#include <memory>
#include <vector>

#include "oci/descriptor.h"

namespace korvane::oci {

// Lower-case OS and architecture; "x86_64"/"x86-64" -> "amd64" (variant "v1"
// dropped), "i386" -> "386"; an empty OS is "linux".
Platform Normalize(Platform p);

class PlatformMatcher {
 public:
  virtual ~PlatformMatcher() = default;
  // True when the (normalised) platform is acceptable.
  virtual bool Match(const Platform& p) const = 0;
  // True when a is preferred over b.
  virtual bool Less(const Platform& a, const Platform& b) const = 0;
};

// Accepts exactly the given platform and, for amd64, the same OS on 386
// ranked below it. OS, architecture and variant are compared after
// normalisation; OS version and features are not looked at.
std::shared_ptr<const PlatformMatcher> Only(const Platform& p);

}  // namespace korvane::oci

// Between the wire records and the types of the packages that serve them:
// the handlers read a request record, hand its domain form on, and write the
// answer record from what comes back.
#pragma once

#include <string>
#include <vector>

#include "api/protocol/records.h"
#include "disk/disk.h"
#include "image/client.h"
#include "net/net.h"

namespace korvane::api {

image::RegistryAccess RegistryAccessOf(const protocol::TransportConfig& t);
// Layers always written as a list ([] when the image has none).
protocol::ResolvedImageData ResolvedImageDataOf(image::ResolvedImage r);

std::vector<disk::MountRequest> MountRequestsOf(const std::vector<protocol::DiskMountInfo>& disks);

// Mode ModeDHCP is a lease, any other value a static address.
std::vector<net::IfaceSetting> IfaceSettingsOf(const std::vector<protocol::IPConfig>& mapping);
// The addresses always written as a list ([] when nothing was configured).
protocol::NetConfigResult NetConfigResultOf(std::vector<std::string> cidrs);

}  // namespace korvane::api

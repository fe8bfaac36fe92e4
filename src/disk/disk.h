// Disk preparation: wait for the device, format, mount; unmount.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "protocol/records.h"

namespace korvane::disk {

base::Error FormatAndMount(const protocol::DiskMountInfo& info);
base::Error Unmount(const std::string& mountPath);
std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err);

}  // namespace korvane::disk

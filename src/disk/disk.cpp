#include "disk/disk.h"

namespace korvane::disk {

base::Error FormatAndMount(const protocol::DiskMountInfo&) { return base::New("disk preparation is not supported by this build"); }
base::Error Unmount(const std::string&) { return base::New("disk preparation is not supported by this build"); }
std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  return {protocol::ErrorTypeSystem, err.Text()};
}

}  // namespace korvane::disk

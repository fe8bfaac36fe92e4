// Disk preparation: wait for the device, format, mount; unmount.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "disk/op.h"

namespace korvane::disk {

// "Unsupported Filesystem Type" (InvalidArgument): returned (wrapped) for any
// type but "ext4".
const base::Error& ErrUnsupportedFSType();

// "Device is not a block device" (InvalidArgument): returned (wrapped) when
// the device, once it exists, is anything but a block device; nothing is
// written to it then.
const base::Error& ErrNotBlockDevice();

// One disk to prepare.
struct MountRequest {
  std::string Device;     // the block device, a node under /dev for example
  std::string MountPath;  // where it is mounted; created when missing
  uint32_t Perm = 0;      // mode of the directories made for MountPath (file mode bits as the requests carry them, see base::FileMode)
  int64_t MountFlags = 0; // mount(2) flags; read-only also means "do not format"
  std::string FSType;     // only "ext4"
  std::vector<std::string> MkfsOptions;  // placed before the device
};

// What the disk operations work through; the defaults are the service's.
struct Deps {
  // The system operations FormatAndMount and Unmount call.
  std::shared_ptr<Op> OpImpl = std::make_shared<defaultOpImpl>();
  // How long to wait for the device node to appear.
  std::chrono::steady_clock::duration DiskFindRetryDeadline = std::chrono::seconds(30);
  // Pause between two looks for the device node.
  std::chrono::steady_clock::duration DiskFindRetryInterval = std::chrono::milliseconds(1);
};

// The disk preparation of the service. Holds no state of its own beyond its
// dependencies: requests may use it from several threads at once.
class Disks {
 public:
  explicit Disks(Deps deps) : deps_(std::move(deps)) {}

  // Waits for info.Device, checks that it is a block device, formats it (unless MountFlags bit 0, read-only, is
  // set), creates MountPath with mode Perm and mounts the device there. The wait for the device ends early, with
  // ctx's error, when ctx ends.
  base::Error FormatAndMount(const base::Context& ctx, const MountRequest& info) const;
  // Unmounts mountPath; a path that is not a mount point (EINVAL) is success.
  base::Error Unmount(const std::string& mountPath) const;

 private:
  base::Error waitForDisk(const base::Context& ctx, const std::string& device) const;

  const Deps deps_;
};

}  // namespace korvane::disk

// {Device:/dev/sdb MountPath:/m Perm:-rwxr-xr-x MountFlags:1 FSType:ext4 MkfsOptions:[-F]}
KORVANE_STRUCT_FORMATTER(korvane::disk::MountRequest);

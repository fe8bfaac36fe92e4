#include "disk/disk.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/log.h"
#include "base/strings.h"
#include "base/waitfor.h"
#include "disk/mkdir.h"

namespace korvane::disk {

const base::Error& ErrUnsupportedFSType() {
  static const base::Error e = base::Classified("Unsupported Filesystem Type", base::ErrorClass::InvalidArgument);
  return e;
}

const base::Error& ErrNotBlockDevice() {
  static const base::Error e = base::Classified("Device is not a block device", base::ErrorClass::InvalidArgument);
  return e;
}

// Waits until the file-system entry of device exists (following symbolic
// links). Only "does not exist" is retried; any other lookup failure ends the
// wait with that error.
base::Error Disks::waitForDisk(const base::Context& ctx, const std::string& device) const {
  return waitFor::WaitFor(
      ctx,
      [&device]() -> base::Result<bool> {
        // A text with a NUL byte cannot be handed to stat(2) as a path: EINVAL.
        if (base::HasNul(device)) return base::PathError("stat", device, EINVAL);
        struct stat st;
        if (::stat(device.c_str(), &st) == 0) return true;
        int e = errno;
        if (e == ENOENT) {
          log::Infof("Failed to find disk {}. retrying...", device);
          return false;
        }
        return base::PathError("stat", device, e);
      },
      deps_.DiskFindRetryDeadline, deps_.DiskFindRetryInterval);
}

namespace {

// The device (symbolic links followed) must be a block device: a regular
// file or a directory named by mistake is never formatted.
base::Error CheckBlockDevice(const std::string& device) {
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) return base::PathError("stat", device, errno);
  if (!S_ISBLK(st.st_mode)) return base::Wrapf(ErrNotBlockDevice(), "Given device {}", device);
  return base::Error();
}

}  // namespace

base::Error Disks::FormatAndMount(const base::Context& ctx, const MountRequest& info) const {
  if (base::Error err = waitForDisk(ctx, info.Device)) {
    return base::Wrapf(err, "Failed to find disk {}", info.Device);
  }
  if (info.FSType != "ext4") {
    return base::Wrapf(ErrUnsupportedFSType(), "Given fsType {}", info.FSType);
  }
  if (base::Error err = CheckBlockDevice(info.Device)) return err;
  // A relative mount path would depend on the service's working directory;
  // refuse it before the disk is formatted.
  if (info.MountPath.empty() || info.MountPath[0] != '/') {
    return base::Wrapf(base::New("mount path is not absolute"),
                       "Failed to make mount path dir {}", info.MountPath);
  }
  if (!(info.MountFlags & MS_RDONLY)) {
    if (base::Error err = deps_.OpImpl->Format(info.Device, info.FSType, info.MkfsOptions)) return err;
  }
  if (base::Error err = MkdirAll(info.MountPath, info.Perm)) {
    return base::Wrapf(err, "Failed to make mount path dir {}", info.MountPath);
  }
  if (base::Error err = deps_.OpImpl->Mount(info.Device, info.MountPath, info.FSType,
                                      static_cast<unsigned long>(info.MountFlags), "")) {
    return base::Wrapf(err, "Failed to mount disk. MountInfo {:+}", &info);
  }
  return base::Error();
}

base::Error Disks::Unmount(const std::string& mountPath) const {
  base::Error err = deps_.OpImpl->Unmount(mountPath, 0);
  if (!err || base::ErrnoOf(err) == EINVAL) return base::Error();
  return base::Wrapf(err, "Unmount system call failed for mountPath {}", mountPath);
}

}  // namespace korvane::disk

auto fmt::formatter<korvane::disk::MountRequest>::format(const korvane::disk::MountRequest& d,
                                                         format_context& ctx) const -> format_context::iterator {
  return korvane::base::Struct(ctx.out(), Plus)
      .Field("Device", d.Device)
      .Field("MountPath", d.MountPath)
      .Field("Perm", korvane::base::FileMode{d.Perm})
      .Field("MountFlags", d.MountFlags)
      .Field("FSType", d.FSType)
      .Field("MkfsOptions", d.MkfsOptions)
      .End();
}

// Disk preparation: wait for the device, format, mount; unmount.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/error.h"
#include "disk/op.h"
#include "protocol/records.h"

namespace korvane::disk {

// Package variables: set at start, only read afterwards. Replaceable: the
// disk tests (tests/disk) shorten them before use.
// How long to wait for the device node to appear (30 s).
extern std::chrono::steady_clock::duration DiskFindRetryDeadline;
// Pause between two looks for the device node (1 ms).
extern std::chrono::steady_clock::duration DiskFindRetryInterval;

// "Unsupported Filesystem Type": returned (wrapped) for any type but "ext4".
const base::Error& ErrUnsupportedFSType();

// "Device is not a block device": returned (wrapped) when the device, once it
// exists, is anything but a block device; nothing is written to it then.
const base::Error& ErrNotBlockDevice();

// Waits for info.Device, checks that it is a block device, formats it (unless MountFlags bit 0, read-only, is
// set), creates MountPath with mode Perm and mounts the device there.
base::Error FormatAndMount(const protocol::DiskMountInfo& info);
// Unmounts mountPath; a path that is not a mount point (EINVAL) is success.
base::Error Unmount(const std::string& mountPath);
// Code 7 with the root cause's text for ErrUnsupportedFSType or
// ErrNotBlockDevice anywhere in the chain, else code 8 and the full text.
std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err);

}  // namespace korvane::disk

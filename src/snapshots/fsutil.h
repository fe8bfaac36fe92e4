// File-system steps of the snapshot store that must never follow what a
// layer put into a snapshot (symbolic links, deep trees).
#pragma once

#include <string>

#include "base/error.h"

namespace korvane::snapshots {

// Removes dirFd/name and everything below it without following symbolic
// links. Trees deeper than a bounded number of levels are moved up to dirFd
// piecewise, so the number of open descriptors stays bounded. A missing name
// is success.
base::Error RemoveAllAt(int dirFd, const std::string& name);
// Removes everything below the directory dirFd/name, which stays (empty), in
// the same way. A missing name is success.
base::Error RemoveContentsAt(int dirFd, const std::string& name);

// Whether the file system of dir reports directory-entry types (d_type).
// Told from the entries dir holds, when it holds any, so that nothing new is
// made on its disk (which may be full); an empty dir gets a probe directory
// with a file in it for the time of the test.
base::Result<bool> SupportsDType(const std::string& dir);

// fsync of a directory (or file) by path.
base::Error SyncPath(const std::string& path);

}  // namespace korvane::snapshots

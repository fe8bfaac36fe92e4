// File-system steps of the snapshot store (the removal of trees is
// base::RemoveAllAt / RemoveContentsAt).
#pragma once

#include <string>

#include "base/error.h"

namespace korvane::snapshots {

// Whether the file system of dir reports directory-entry types (d_type).
// Told from the entries dir holds, when it holds any, so that nothing new is
// made on its disk (which may be full); an empty dir gets a probe directory
// with a file in it for the time of the test.
base::Result<bool> SupportsDType(const std::string& dir);

// fsync of a directory (or file) by path.
base::Error SyncPath(const std::string& path);

}  // namespace korvane::snapshots

// Directory creation with Go file-mode bits (package-internal).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace korvane::disk {

// The kernel mode of a Go-style file mode: permission bits, and set-user-ID
// (1<<23), set-group-ID (1<<22), sticky (1<<20) as S_ISUID, S_ISGID, S_ISVTX.
mode_t syscallMode(uint32_t perm);

// Creates path and every missing parent with mode perm (subject to the umask),
// leaving existing directories as they are; like Go's os.MkdirAll. Errors are
// path errors "mkdir <path>: <errno text>".
base::Error mkdirAll(const std::string& path, uint32_t perm);

}  // namespace korvane::disk

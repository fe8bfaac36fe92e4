// Directory creation with the file mode bits a mount request carries
// (package-internal).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace korvane::disk {

// The kernel mode of a request's file mode (base::FileMode bits): permission
// bits, and set-user-ID (1<<23), set-group-ID (1<<22), sticky (1<<20) as
// S_ISUID, S_ISGID, S_ISVTX; the other bits are dropped.
mode_t SyscallMode(uint32_t perm);

// Creates path and every missing parent with mode perm (subject to the umask),
// leaving existing directories as they are (an existing path that is no
// directory fails with ENOTDIR). Errors are path errors
// "mkdir <path>: <errno text>".
base::Error MkdirAll(const std::string& path, uint32_t perm);

}  // namespace korvane::disk

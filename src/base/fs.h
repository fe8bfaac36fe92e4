// File-system steps that must never follow what a layer put on the disk
// (symbolic links, deep trees): removing a tree below a directory
// descriptor, and whether this process runs in a user namespace.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace korvane::base {

// Removes dirFd/name and, for a directory, everything below it, without
// following symbolic links and with two descriptors open at most whatever
// the depth (it climbs back through "..", which inside a tree being removed
// is the directory it came from). A missing name is success. Errors are path
// errors naming the entry below name that could not be removed.
Error RemoveAllAt(int dirFd, const std::string& name);
// Removes everything below the directory dirFd/name, which stays (empty), in
// the same way. A missing name is success.
Error RemoveContentsAt(int dirFd, const std::string& name);

// openat2(2) with the given resolve flags (RESOLVE_IN_ROOT and the like),
// retried on EINTR and on the EAGAIN a concurrent rename can cause. -1 with
// errno on failure.
int Openat2(int dirfd, const char* path, uint64_t flags, uint64_t resolve);

// Whether the process runs in a user namespace other than the initial one
// (/proc/self/uid_map is not the identity map of the whole range). Decided
// once.
bool InUserNamespace();

}  // namespace korvane::base

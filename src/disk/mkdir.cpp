/*
 * Creates a directory chain by recursion, parents before children and with one mode for all
 * levels; the first stat ends the recursion at an ancestor that already exists.
 */
#include "disk/mkdir.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"

namespace korvane::disk {

mode_t SyscallMode(uint32_t perm) {
  mode_t m = perm & 0777;
  if (perm & (1u << 23)) m |= S_ISUID;
  if (perm & (1u << 22)) m |= S_ISGID;
  if (perm & (1u << 20)) m |= S_ISVTX;
  return m;
}

base::Error MkdirAll(const std::string& path, uint32_t perm) {
  if (base::HasNul(path)) return base::PathError("mkdir", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return base::PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  // For "/a/b/", i stops at 4 and j at 3, so the parent is "/a"; for "/a", j is 1 and the root is
  // not tried.
  if (j > 1) {
    if (base::Error err = MkdirAll(path.substr(0, j - 1), perm)) return err;
  }
  if (::mkdir(path.c_str(), SyscallMode(perm)) != 0) {
    // Saved because the lstat below may overwrite errno.
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return base::PathError("mkdir", path, e);
  }
  return base::Error();
}

}  // namespace korvane::disk

/*
 * Answers by trial: outside a user namespace the result is false at once, inside one it follows
 * from whether a throwaway overlay mount with the option succeeds, after which the scratch tree is
 * unmounted and removed.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "snapshots/fsutil.h"
#include "snapshots/store.h"

namespace korvane::snapshots {


bool NeedsUserXAttr(const std::string& dir, bool* sure) {
  *sure = true;
  // The initial user namespace never needs it.
  if (!base::InUserNamespace()) return false;

  // Inside a user namespace: a kernel that knows "userxattr" needs it there;
  // find out with a test mount.
  std::string tmpl = dir + "/userxattr-check-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *sure = false;
    return false;
  }
  // Overlayfs requires the upper and work directories on one file system, which a shared scratch
  // directory provides.
  const std::string l1 = tmpl + "/lower1", l2 = tmpl + "/lower2", up = tmpl + "/upper", work = tmpl + "/work",
                    merged = tmpl + "/merged";
  bool made = true;
  for (const auto& d : {l1, l2, up, work, merged}) made = made && ::mkdir(d.c_str(), 0700) == 0;
  bool needs = false;
  if (!made) {
    *sure = false;
  } else {
    const std::string data = "userxattr,lowerdir=" + l2 + ":" + l1 + ",upperdir=" + up + ",workdir=" + work;
    if (::mount("overlay", merged.c_str(), "overlay", 0, data.c_str()) == 0) {
      needs = true;
      ::umount2(merged.c_str(), MNT_DETACH);
    } else {
      log::Debugf("cannot mount overlay with \"userxattr\", probably the kernel does not support userxattr");
    }
  }
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // RemoveAllAt takes a name relative to dir, so substr drops dir and the slash. The mount is
  // detached before this, since a directory still serving as a mount point cannot be removed.
  if (fd) (void)base::RemoveAllAt(fd.get(), tmpl.substr(dir.size() + 1));
  return needs;
}

}  // namespace korvane::snapshots

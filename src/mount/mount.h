// Mount records (what a snapshot store hands out and the mount-info file
// holds), mounting one record at a target, unmounting, and temporary mounts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvane::mount {

// One mount: filesystem type ("bind", "overlay", ...), source, target (always
// empty in the records we write) and mount(8)-style options.
struct Mount {
  std::string Type;
  std::string Source;
  std::string Target;
  std::vector<std::string> Options;

  bool operator==(const Mount&) const = default;
};

// Splits mount(8)-style options into mount(2) flags and the data string
// (options that are not flags, joined by ","). "bind"/"rbind" set MS_BIND
// (and MS_REC); "ro" sets MS_RDONLY, "rw" clears it; and so on.
struct ParsedOptions {
  unsigned long Flags = 0;
  std::string Data;
};
ParsedOptions ParseOptions(const std::vector<std::string>& options);

// The kernel copies one page of mount(2) data and silently cuts what is
// longer (an overlay then loses its bottom layers without an error): the
// data string of a record must stay below a page. 4 KiB, the page of the
// machines this runs on, less the string's terminating NUL.
inline constexpr size_t kMaxMountData = 4095;

// Mounts m on target. A read-only bind mount is made in two steps (bind, then
// remount read-only), as the kernel ignores MS_RDONLY on the first.
// Errors are path errors ("mount <target>: <errno text>"); options whose data
// exceeds kMaxMountData are refused (E2BIG, in a text that names the limit)
// and nothing is mounted.
base::Error MountAt(const Mount& m, const std::string& target);

// Unmounts target until nothing is mounted there any more (stacked mounts
// included); a path that is no mount point is success. A busy mount point is
// retried for a few seconds, unless ctx ends: then the busy error comes at
// once.
base::Error UnmountAll(const base::Context& ctx, const std::string& target, int flags = 0);

// Makes a fresh empty directory in the temporary-files area ($TMPDIR or
// /tmp), mounts the records there one after the other, calls fn with that
// directory, then unmounts everything and removes the (then empty)
// directory. Errors: "failed to create temp dir: {}", "failed to mount {}: {}",
// "mount callback failed on {}: {}", "failed to unmount {}: {}" (each wraps
// its cause). The
// directory is removed only once nothing is mounted on it.
base::Error WithTempMount(const base::Context& ctx, const std::vector<Mount>& mounts,
                          const std::function<base::Error(const std::string& root)>& fn);

// The temporary-files area: $TMPDIR when set and absolute, else /tmp.
std::string TempDir();

}  // namespace korvane::mount

#include "mount/mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"

namespace korvane::mount {

namespace {

struct FlagOp {
  bool Clear;
  unsigned long Flag;
};

const std::unordered_map<std::string, FlagOp>& FlagTable() {
  static const std::unordered_map<std::string, FlagOp> table = {
      {"async", {true, MS_SYNCHRONOUS}},
      {"atime", {true, MS_NOATIME}},
      {"bind", {false, MS_BIND}},
      {"defaults", {false, 0}},
      {"dev", {true, MS_NODEV}},
      {"diratime", {true, MS_NODIRATIME}},
      {"dirsync", {false, MS_DIRSYNC}},
      {"exec", {true, MS_NOEXEC}},
      {"mand", {false, MS_MANDLOCK}},
      {"noatime", {false, MS_NOATIME}},
      {"nodev", {false, MS_NODEV}},
      {"nodiratime", {false, MS_NODIRATIME}},
      {"noexec", {false, MS_NOEXEC}},
      {"nomand", {true, MS_MANDLOCK}},
      {"norelatime", {true, MS_RELATIME}},
      {"nostrictatime", {true, MS_STRICTATIME}},
      {"nosuid", {false, MS_NOSUID}},
      {"rbind", {false, MS_BIND | MS_REC}},
      {"relatime", {false, MS_RELATIME}},
      {"remount", {false, MS_REMOUNT}},
      {"ro", {false, MS_RDONLY}},
      {"rw", {true, MS_RDONLY}},
      {"strictatime", {false, MS_STRICTATIME}},
      {"suid", {true, MS_NOSUID}},
      {"sync", {false, MS_SYNCHRONOUS}},
  };
  return table;
}


}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& options) {
  ParsedOptions out;
  for (const auto& o : options) {
    auto it = FlagTable().find(o);
    if (it == FlagTable().end()) {
      if (!out.Data.empty()) out.Data += ',';
      out.Data += o;
      continue;
    }
    if (it->second.Clear) {
      out.Flags &= ~it->second.Flag;
    } else {
      out.Flags |= it->second.Flag;
    }
  }
  return out;
}

base::Error MountAt(const Mount& m, const std::string& target) {
  if (base::HasNul(m.Type) || base::HasNul(m.Source) || base::HasNul(target)) return base::PathError("mount", target, EINVAL);
  for (const auto& o : m.Options) {
    if (base::HasNul(o)) return base::PathError("mount", target, EINVAL);
  }
  ParsedOptions p = ParseOptions(m.Options);
  if (p.Data.size() > kMaxMountData) {
    return base::Errorf("mount options of {} bytes, more than the {} bytes the kernel takes: {}",
                        static_cast<int64_t>(p.Data.size()), static_cast<int64_t>(kMaxMountData),
                        base::Cause(base::PathError("mount", target, E2BIG)));
  }
  const bool bind = (p.Flags & MS_BIND) != 0;
  // The kernel ignores MS_RDONLY (and the other per-mount flags) when a bind
  // mount is made: bind first, then remount with them.
  unsigned long first = bind ? (p.Flags & (MS_BIND | MS_REC)) : p.Flags;
  const char* type = bind ? "" : m.Type.c_str();
  const char* data = p.Data.empty() ? nullptr : p.Data.c_str();
  if (::mount(m.Source.c_str(), target.c_str(), type, first, data) != 0) {
    return base::PathError("mount", target, errno);
  }
  const unsigned long rest = p.Flags & ~(MS_BIND | MS_REC | MS_REMOUNT);
  if (bind && rest != 0) {
    if (::mount("", target.c_str(), "", MS_BIND | MS_REMOUNT | rest, nullptr) != 0) {
      int e = errno;
      ::umount2(target.c_str(), MNT_DETACH);
      return base::PathError("mount", target, e);
    }
  }
  return base::Error();
}

base::Error UnmountAll(const base::Context& ctx, const std::string& target, int flags) {
  if (base::HasNul(target)) return base::PathError("unmount", target, EINVAL);
  // Bounded: a stack of mounts ends, and a busy one gets about five seconds.
  // The kernel tells nobody when a mount stops being busy, so it is looked
  // at again after a wait on ctx; once ctx has ended the busy error is the
  // answer at once.
  int busy = 0;
  for (int round = 0; round < 4096; round++) {
    if (::umount2(target.c_str(), flags) == 0) continue;
    int e = errno;
    if (e == EINVAL) return base::Error();  // nothing (more) mounted there
    if (e == EBUSY && busy++ < 100 && !ctx.WaitFor(std::chrono::milliseconds(50))) continue;
    return base::PathError("unmount", target, e);
  }
  return base::PathError("unmount", target, EBUSY);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && t[0] == '/') return t;
  return "/tmp";
}

base::Error WithTempMount(const base::Context& ctx, const std::vector<Mount>& mounts,
                          const std::function<base::Error(const std::string& root)>& fn) {
  std::string tmpl = TempDir() + "/korvane-mount-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Errorf("failed to create temp dir: {}", base::Cause(base::PathError("mkdtemp", tmpl, errno)));
  }
  const std::string root = tmpl;

  base::Error err;
  if (base::Error cerr = ctx.Err()) {
    err = cerr;
  } else {
    for (const auto& m : mounts) {
      if (base::Error merr = MountAt(m, root)) {
        err = base::Errorf("failed to mount {}: {}", root, base::Cause(merr));
        break;
      }
    }
    if (!err) {
      if (base::Error ferr = fn(root)) err = base::Errorf("mount callback failed on {}: {}", root, base::Cause(ferr));
    }
  }

  // Unmount whatever was mounted, even after a failure; the directory goes
  // only when nothing is mounted on it any more, and only as an empty one.
  // A request that ended does not wait for a busy mount: it is detached
  // (MNT_DETACH: gone from the tree now, released by the kernel when its last
  // user is), so the directory still goes.
  base::Error uerr = UnmountAll(ctx, root, 0);
  if (uerr && ctx.Done()) uerr = UnmountAll(ctx, root, MNT_DETACH);
  if (uerr) {
    log::Warnf("failed to unmount temporary mount {}: {}", root, uerr);
    if (!err) err = base::Errorf("failed to unmount {}: {}", root, base::Cause(uerr));
    return err;
  }
  if (::rmdir(root.c_str()) != 0) {
    log::Warnf("failed to remove temporary mount point {}: {}", root, base::PathError("rmdir", root, errno));
  }
  return err;
}

}  // namespace korvane::mount

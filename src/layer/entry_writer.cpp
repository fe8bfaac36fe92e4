#include "layer/entry_writer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_set>

#include "base/log.h"
#include "base/url.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/fs.h"

namespace korvane::layer {

namespace {

constexpr size_t kMaxPath = 4096;           // PATH_MAX: longer paths cannot be made anyway
constexpr int kMaxSymlinks = 40;            // as the kernel's own walk
constexpr size_t kDirCache = 8;             // parent directories kept open
constexpr size_t kMaxDeferredDirs = 1 << 18;  // directories whose times wait for their content
constexpr int kMaxPruneDepth = 512;
constexpr int64_t kSyncChunk = 8 << 20;     // start writeback of big files every 8 MiB
constexpr int64_t kSyncTail = 1 << 20;      // and of the tail of files at least this big
// Whiteouts, opaque and implied directories a layer may leave to be settled
// against the layers below (a bound on the memory of one layer's record).
constexpr size_t kMaxFixups = 1 << 18;
constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kWhiteoutMetaPrefix = ".wh..wh.";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
constexpr std::string_view kOverlayXattrPrefix = "trusted.overlay.";
constexpr const char* kOpaqueXattr = "trusted.overlay.opaque";

// A directory below the root, resolved inside it.
int OpenDirInRoot(int root, const std::string& rel, bool noFollowLast = false) {
  uint64_t flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (noFollowLast) flags |= O_NOFOLLOW;
  return base::Openat2(root, rel.c_str(), flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

// p joined to "/" and cleaned (duplicate slashes, "." and ".." resolved,
// never above the root), without the leading slash: "" is the root.
std::string CleanRel(std::string_view p) {
  std::string abs = "/";
  abs.append(p);
  return base::CleanPath(abs).substr(1);
}

// The components of a cleaned path (views into it).
std::vector<std::string_view> Components(const std::string& rel) {
  std::vector<std::string_view> out;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t j = rest.find('/');
    out.push_back(rest.substr(0, j));
    if (j == std::string_view::npos) break;
    rest.remove_prefix(j + 1);
  }
  return out;
}

std::string JoinPath(std::span<const std::string_view> comps) {
  std::string s;
  for (auto c : comps) {
    if (!s.empty()) s += '/';
    s.append(c);
  }
  return s;
}

std::string Display(const std::string& rel) { return "/" + rel; }

std::string_view TypeName(EntryType t) {
  switch (t) {
    case EntryType::Regular:
      return "regular file";
    case EntryType::Directory:
      return "directory";
    case EntryType::Symlink:
      return "symlink";
    case EntryType::Hardlink:
      return "hard link";
    case EntryType::CharDevice:
      return "character device";
    case EntryType::BlockDevice:
      return "block device";
    case EntryType::Fifo:
      return "fifo";
  }
  return "entry";
}

}  // namespace

struct EntryWriter::Impl {
  WriterOptions Opts;
  std::string RootPath;
  base::UniqueFd Root;

  // Parent directory cache, least recently used evicted first.
  struct CachedDir {
    std::string Rel;
    base::UniqueFd Fd;
    uint64_t Used = 0;
  };
  std::vector<CachedDir> Cache;
  std::vector<base::UniqueFd> Stale;  // dropped from the cache, closed after the entry
  uint64_t Tick = 0;

  // Directory times set at the end (after their content).
  struct DeferredTimes {
    uint32_t Off, Len;
    timespec Ts[2];
  };
  std::string DirArena;
  std::vector<DeferredTimes> DirTimes;
  bool DirTimesWarned = false;

  // Entries this layer wrote, as hashes of their paths, when the root held
  // something before: an opaque directory then removes what is not in here.
  bool Track = false;
  std::unordered_set<uint64_t> Written;

  bool XattrWarned = false;

  // What the layers below decide (see LayerFixups). implied holds the
  // directories made for an entry and not listed since.
  bool RootListed = false;
  std::unordered_set<std::string> Implied;
  std::vector<std::string> Whiteouts;
  std::vector<std::string> Opaques;
  size_t Recorded = 0;

  base::Error Record() {
    if (++Recorded > kMaxFixups) {
      return base::Errorf("layer has more than {} whiteouts, opaque and implied directories", static_cast<int>(kMaxFixups));
    }
    return {};
  }

  // ---- parent directories ----

  void Invalidate() {
    for (auto& c : Cache) Stale.push_back(std::move(c.Fd));
    Cache.clear();
  }

  // fd of the directory at comps (inside the root), creating what is missing
  // when create is set. -1 with errno when it cannot be had.
  int DirFor(std::span<const std::string_view> comps, bool create, base::Error* err) {
    if (comps.empty()) return Root.get();
    std::string rel = JoinPath(comps);
    for (auto& c : Cache) {
      if (c.Rel == rel) {
        c.Used = ++Tick;
        return c.Fd.get();
      }
    }
    base::UniqueFd fd(OpenDirInRoot(Root.get(), rel));
    if (!fd.valid()) {
      if (errno != ENOENT || !create) {
        *err = base::PathError("open", Display(rel), errno);
        return -1;
      }
      fd = WalkCreate(comps, err);
      if (!fd.valid()) return -1;
    }
    if (Cache.size() >= kDirCache) {
      auto lru = std::min_element(Cache.begin(), Cache.end(),
                                  [](const CachedDir& a, const CachedDir& b) { return a.Used < b.Used; });
      Stale.push_back(std::move(lru->Fd));
      Cache.erase(lru);
    }
    const int raw = fd.get();
    Cache.push_back(CachedDir{std::move(rel), std::move(fd), ++Tick});
    return raw;
  }

  // The walk that creates missing directories: component by component from
  // the root, following symlinks as RESOLVE_IN_ROOT does (absolute targets
  // and ".." never leave the root), making each missing directory.
  base::UniqueFd WalkCreate(std::span<const std::string_view> comps, base::Error* err) {
    std::deque<std::string> todo(comps.begin(), comps.end());
    std::vector<std::string> at;  // real path of cur below the root (no symlinks)
    base::UniqueFd cur(::fcntl(Root.get(), F_DUPFD_CLOEXEC, 0));
    int links = 0;
    const auto fail = [&](const char* op, int e) {
      at.push_back(todo.empty() ? std::string() : todo.front());
      *err = base::PathError(op, Display(JoinPath(std::vector<std::string_view>(at.begin(), at.end()))), e);
      return base::UniqueFd();
    };
    if (!cur.valid()) return fail("open", errno);
    while (!todo.empty()) {
      const std::string c = todo.front();
      if (c.empty() || c == ".") {
        todo.pop_front();
        continue;
      }
      if (c == "..") {
        todo.pop_front();
        if (at.empty()) continue;
        at.pop_back();
        const std::string up = JoinPath(std::vector<std::string_view>(at.begin(), at.end()));
        cur.reset(at.empty() ? ::fcntl(Root.get(), F_DUPFD_CLOEXEC, 0)
                             : base::Openat2(Root.get(), up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                          RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS));
        if (!cur.valid()) return fail("open", errno);
        continue;
      }
      struct stat st;
      if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail("lstat", errno);
        std::vector<std::string_view> relComps(at.begin(), at.end());
        relComps.push_back(c);
        if (base::Error e = MakeImpliedDir(cur.get(), c, JoinPath(relComps))) {
          *err = e;
          return base::UniqueFd();
        }
        continue;  // now it exists: look again
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxSymlinks) return fail("open", ELOOP);
        std::string target(kMaxPath + 1, '\0');
        const ssize_t n = ::readlinkat(cur.get(), c.c_str(), target.data(), target.size());
        if (n < 0) return fail("readlink", errno);
        if (static_cast<size_t>(n) > kMaxPath) return fail("readlink", ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
        todo.pop_front();
        // Splice the target's components in front of what is left.
        std::vector<std::string> tc;
        size_t i = 0;
        while (i <= target.size()) {
          size_t j = target.find('/', i);
          if (j == std::string::npos) j = target.size();
          tc.push_back(target.substr(i, j - i));
          i = j + 1;
        }
        todo.insert(todo.begin(), tc.begin(), tc.end());
        if (!target.empty() && target[0] == '/') {
          at.clear();
          cur.reset(::fcntl(Root.get(), F_DUPFD_CLOEXEC, 0));
          if (!cur.valid()) return fail("open", errno);
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return fail("mkdir", ENOTDIR);
      base::UniqueFd next(::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return fail("open", errno);
      cur = std::move(next);
      at.push_back(c);
      todo.pop_front();
    }
    return cur;
  }

  // A directory the layer needs but has no entry for: 0755 for now. Written
  // into an upper directory it is recorded, so that it takes the attributes
  // of the directory below it once the layers below are known.
  base::Error MakeImpliedDir(int dirfd, const std::string& name, const std::string& rel) {
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::PathError("mkdir", Display(rel), errno);
    }
    base::UniqueFd d(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valid()) return base::PathError("open", Display(rel), errno);
    if (::fchmod(d.get(), 0755) != 0) return base::PathError("chmod", Display(rel), errno);
    if (Opts.OverlayWhiteouts && Implied.insert(rel).second) return Record();
    return {};
  }

  // ---- attributes ----

  base::Error CheckOwner(const Entry& e, const std::string& rel) const {
    if (e.Uid < 0 || e.Uid >= 0xffffffffLL || e.Gid < 0 || e.Gid >= 0xffffffffLL) {
      return base::Errorf("invalid owner {}:{} of {}", e.Uid, e.Gid, Display(rel));
    }
    return {};
  }

  // xattrs on an open fd, or (fd < 0) by path without following a symlink.
  base::Error SetXattrs(int fd, int dirfd, const std::string& name, const Entry& e, const std::string& rel) {
    if (e.Xattrs.empty()) return {};
    std::string procPath;
    if (fd < 0) procPath = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    for (const auto& x : e.Xattrs) {
      const std::string xname(x.Name);
      if (xname.rfind(kOverlayXattrPrefix, 0) == 0) {
        // Overlay's own attributes are not the layer's to set: they would
        // forge whiteouts, redirects or origins in the snapshot.
        log::Debugf("ignoring extended attribute {} of {}", xname, Display(rel));
        continue;
      }
      const int r = fd >= 0 ? ::fsetxattr(fd, xname.c_str(), x.Value.data(), x.Value.size(), 0)
                            : ::lsetxattr(procPath.c_str(), xname.c_str(), x.Value.data(), x.Value.size(), 0);
      if (r != 0) {
        if (errno == ENOTSUP) {
          if (!XattrWarned) {
            log::Warnf("extended attribute {} of {} not supported by the file system; ignored", xname,
                       Display(rel));
            XattrWarned = true;
          }
          continue;
        }
        return base::PathError("setxattr " + xname, Display(rel), errno);
      }
    }
    return {};
  }

  static void EntryTimes(const Entry& e, timespec ts[2]) {
    ts[0] = e.HasAtime ? e.Atime : e.Mtime;
    ts[1] = e.Mtime;
  }

  // False when over the bound: the caller sets the times now (a later
  // child may then move mtime).
  bool DeferDirTimes(const std::string& rel, timespec atime, timespec mtime) {
    if (DirTimes.size() >= kMaxDeferredDirs || DirArena.size() + rel.size() > (1u << 31)) {
      if (!DirTimesWarned) {
        log::Warnf("more than {} directories in one layer: later ones may keep the time of their last change",
                   static_cast<int>(kMaxDeferredDirs));
        DirTimesWarned = true;
      }
      return false;
    }
    DeferredTimes d;
    d.Off = static_cast<uint32_t>(DirArena.size());
    d.Len = static_cast<uint32_t>(rel.size());
    d.Ts[0] = atime;
    d.Ts[1] = mtime;
    DirArena += rel;
    DirTimes.push_back(d);
    return true;
  }

  void MarkWritten(std::span<const std::string_view> comps) {
    if (!Track) return;
    // The entry and every directory above it belong to this layer.
    for (size_t n = comps.size(); n > 0; --n) {
      std::string rel = JoinPath(comps.first(n));
      if (!Written.insert(std::hash<std::string>{}(rel)).second && n != comps.size()) break;
    }
  }

  // Removes whatever is at name in dirfd (a directory with its content).
  base::Error RemoveAt(int dirfd, const std::string& name, const std::string& rel) {
    Invalidate();
    if (base::Error err = base::RemoveAllAt(dirfd, name)) {
      return base::PathError("remove", Display(rel), base::ErrnoOf(err));
    }
    return {};
  }

  // Runs make (returns -1 with errno on failure); whatever is in the way is
  // removed first.
  base::Error CreateReplacing(const char* op, int dirfd, const std::string& name, const std::string& rel,
                              const std::function<int()>& make) {
    for (int attempt = 0;; ++attempt) {
      if (make() == 0) return {};
      if (errno != EEXIST || attempt >= 2) return base::PathError(op, Display(rel), errno);
      if (base::Error e = RemoveAt(dirfd, name, rel)) return e;
    }
  }

  // ---- entries ----

  base::Error WriteRegular(int pfd, const std::string& name, const std::string& rel, const Entry& e,
                           EntryData* data) {
    int raw = -1;
    if (base::Error err = CreateReplacing("create", pfd, name, rel, [&] {
          raw = ::openat(pfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          return raw < 0 ? -1 : 0;
        })) {
      return err;
    }
    base::UniqueFd f(raw);
    int64_t end = 0, synced = 0;
    if (data) {
      while (true) {
        std::span<const uint8_t> block;
        int64_t off = 0;
        bool done = false;
        if (base::Error err = data->Next(&block, &off, &done)) return err;
        if (done) break;
        if (block.empty()) continue;
        if (off < end || off > e.Size || static_cast<int64_t>(block.size()) > e.Size - off) {
          return base::Errorf("data of {} beyond its size or out of order", Display(rel));
        }
        if (const int writeErrno = base::WriteAllAt(
                f.get(), std::string_view(reinterpret_cast<const char*>(block.data()), block.size()), off)) {
          return base::PathError("write", Display(rel), writeErrno);
        }
        end = off + static_cast<int64_t>(block.size());
        if (end - synced >= kSyncChunk) {
          // Start writeback now, so the flush before the commit waits less.
          ::sync_file_range(f.get(), synced, end - synced, SYNC_FILE_RANGE_WRITE);
          synced = end;
        }
      }
    }
    if (end < e.Size && ::ftruncate(f.get(), e.Size) != 0) {
      return base::PathError("truncate", Display(rel), errno);
    }
    if (end >= kSyncTail && end > synced) ::sync_file_range(f.get(), synced, end - synced, SYNC_FILE_RANGE_WRITE);
    if (::fchown(f.get(), static_cast<uid_t>(e.Uid), static_cast<gid_t>(e.Gid)) != 0) {
      return base::PathError("chown", Display(rel), errno);
    }
    if (::fchmod(f.get(), e.Mode & 07777) != 0) return base::PathError("chmod", Display(rel), errno);
    if (base::Error err = SetXattrs(f.get(), pfd, name, e, rel)) return err;
    timespec ts[2];
    EntryTimes(e, ts);
    if (::futimens(f.get(), ts) != 0) return base::PathError("utimes", Display(rel), errno);
    // A failing close of a written file is a failed write.
    if (base::Error err = f.Close(); err && base::ErrnoOf(err) != EINTR) {
      return base::PathError("close", Display(rel), base::ErrnoOf(err));
    }
    return {};
  }

  // Extended attributes of an existing directory that the entry does not
  // have: the entry's are the directory's (overlay's own aside).
  base::Error DropOtherXattrs(int dfd, const Entry& e, const std::string& rel) {
    std::vector<char> names(4096);
    ssize_t n;
    while ((n = ::flistxattr(dfd, names.data(), names.size())) < 0 && errno == ERANGE) {
      if (names.size() >= (1u << 20)) return base::PathError("listxattr", Display(rel), ERANGE);
      names.resize(names.size() * 4);
    }
    if (n < 0) return errno == ENOTSUP ? base::Error() : base::PathError("listxattr", Display(rel), errno);
    for (ssize_t i = 0; i < n;) {
      const std::string name(names.data() + i);
      i += static_cast<ssize_t>(name.size()) + 1;
      if (name.rfind(kOverlayXattrPrefix, 0) == 0) continue;
      if (std::any_of(e.Xattrs.begin(), e.Xattrs.end(), [&](const Xattr& x) { return x.Name == name; })) continue;
      if (::fremovexattr(dfd, name.c_str()) != 0 && errno != ENODATA) {
        return base::PathError("removexattr " + name, Display(rel), errno);
      }
    }
    return {};
  }

  base::Error SetOpaque(int dfd, const std::string& rel) {
    if (::fsetxattr(dfd, kOpaqueXattr, "y", 1, 0) != 0) {
      return base::PathError(std::string("setxattr ") + kOpaqueXattr, Display(rel), errno);
    }
    Opaques.push_back(rel);
    return Record();
  }

  // existed: the directory was there before this entry (its other
  // extended attributes go).
  base::Error DirAttrs(int dfd, const Entry& e, const std::string& rel, bool existed) {
    if (existed) {
      if (base::Error err = DropOtherXattrs(dfd, e, rel)) return err;
    }
    if (::fchown(dfd, static_cast<uid_t>(e.Uid), static_cast<gid_t>(e.Gid)) != 0) {
      return base::PathError("chown", Display(rel), errno);
    }
    if (::fchmod(dfd, e.Mode & 07777) != 0) return base::PathError("chmod", Display(rel), errno);
    if (base::Error err = SetXattrs(dfd, -1, "", e, rel)) return err;
    timespec ts[2];
    EntryTimes(e, ts);
    if (!DeferDirTimes(rel, ts[0], ts[1]) && ::futimens(dfd, ts) != 0) {
      return base::PathError("utimes", Display(rel), errno);
    }
    return {};
  }

  base::Error WriteDir(int pfd, const std::string& name, const std::string& rel, const Entry& e) {
    bool existed = false, replaced = false;
    if (::mkdirat(pfd, name.c_str(), 0700) != 0) {
      if (errno != EEXIST) return base::PathError("mkdir", Display(rel), errno);
      struct stat st;
      if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::PathError("lstat", Display(rel), errno);
      }
      if (!S_ISDIR(st.st_mode)) {
        // Anything else in the way is replaced; an existing directory stays
        // (with its content) and takes the entry's attributes.
        if (base::Error err = RemoveAt(pfd, name, rel)) return err;
        if (::mkdirat(pfd, name.c_str(), 0700) != 0) return base::PathError("mkdir", Display(rel), errno);
        replaced = true;
      } else {
        existed = true;
      }
    }
    base::UniqueFd d(::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valid()) return base::PathError("open", Display(rel), errno);
    if (Opts.OverlayWhiteouts) {
      Implied.erase(rel);
      // In an upper directory anything in the way was this layer's own (a
      // file, a whiteout): it replaced what the layers below have there, so
      // the directory that follows must hide their content too.
      if (replaced) {
        if (base::Error err = SetOpaque(d.get(), rel)) return err;
      }
    }
    if (base::Error err = DirAttrs(d.get(), e, rel, existed)) return err;
    // Its entries most likely come next: keep it as a parent.
    if (Cache.size() >= kDirCache) {
      auto lru = std::min_element(Cache.begin(), Cache.end(),
                                  [](const CachedDir& a, const CachedDir& b) { return a.Used < b.Used; });
      Stale.push_back(std::move(lru->Fd));
      Cache.erase(lru);
    }
    Cache.push_back(CachedDir{rel, std::move(d), ++Tick});
    return {};
  }

  base::Error PathAttrs(int pfd, const std::string& name, const std::string& rel, const Entry& e, bool chmod) {
    if (::fchownat(pfd, name.c_str(), static_cast<uid_t>(e.Uid), static_cast<gid_t>(e.Gid),
                   AT_SYMLINK_NOFOLLOW) != 0) {
      return base::PathError("lchown", Display(rel), errno);
    }
    // The node was just made by us, so following the name cannot lead elsewhere.
    if (chmod && ::fchmodat(pfd, name.c_str(), e.Mode & 07777, 0) != 0) {
      return base::PathError("chmod", Display(rel), errno);
    }
    if (base::Error err = SetXattrs(-1, pfd, name, e, rel)) return err;
    timespec ts[2];
    EntryTimes(e, ts);
    if (::utimensat(pfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::PathError("utimes", Display(rel), errno);
    }
    return {};
  }

  base::Error WriteHardlink(int pfd, const std::string& name, const std::string& rel, const Entry& e) {
    const std::string targetRel = CleanRel(e.Linkname);
    const auto target = Components(targetRel);
    if (target.empty()) return base::Errorf("hard link {} to the root directory", Display(rel));
    if (targetRel == rel) return {};  // a link to itself: already there
    base::Error err;
    const int tfd = DirFor(std::span(target).first(target.size() - 1), false, &err);
    if (tfd < 0) return base::Wrapf(err, "hard link {} to {}", Display(rel), Display(targetRel));
    const std::string tname(target.back());
    return CreateReplacing("link", pfd, name, rel,
                           [&] { return ::linkat(tfd, tname.c_str(), pfd, name.c_str(), 0); });
  }

  base::Error WriteNode(int pfd, const std::string& name, const std::string& rel, const Entry& e) {
    mode_t type = S_IFIFO;
    dev_t dev = 0;
    if (e.Type == EntryType::CharDevice) type = S_IFCHR;
    if (e.Type == EntryType::BlockDevice) type = S_IFBLK;
    if (type != S_IFIFO) dev = makedev(e.DevMajor, e.DevMinor);
    if (base::Error err = CreateReplacing("mknod", pfd, name, rel, [&] {
          return ::mknodat(pfd, name.c_str(), type | (e.Mode & 07777), dev);
        })) {
      if (type != S_IFIFO && base::ErrnoOf(err) == EPERM && base::InUserNamespace()) {
        log::Warnf("skipping device {} of the layer: devices cannot be made in a user namespace", Display(rel));
        return {};
      }
      return err;
    }
    return PathAttrs(pfd, name, rel, e, true);
  }

  // ---- whiteouts ----

  base::Error Whiteout(std::span<const std::string_view> comps, const Entry& e) {
    const std::string_view base = comps.back();
    const auto dirComps = comps.first(comps.size() - 1);
    if (base == kOpaqueMarker) return Opaque(dirComps);
    if (base.rfind(kWhiteoutMetaPrefix, 0) == 0) return {};  // other AUFS bookkeeping: nothing to do
    const std::string target(base.substr(kWhiteoutPrefix.size()));
    std::vector<std::string_view> tc(dirComps.begin(), dirComps.end());
    tc.push_back(target);
    const std::string rel = JoinPath(tc);
    if (target.empty() || target == "." || target == "..") {
      return base::Errorf("invalid whiteout {}", Display(JoinPath(comps)));
    }
    base::Error err;
    if (Opts.OverlayWhiteouts) {
      const int pfd = DirFor(dirComps, true, &err);
      if (pfd < 0) return err;
      if (base::Error e2 = CreateReplacing("mknod", pfd, target, rel, [&] {
            return ::mknodat(pfd, target.c_str(), S_IFCHR, makedev(0, 0));
          })) {
        return e2;
      }
      Whiteouts.push_back(rel);
      return Record();
    }
    const int pfd = DirFor(dirComps, false, &err);
    if (pfd < 0) {
      const int en = base::ErrnoOf(err);
      return en == ENOENT || en == ENOTDIR ? base::Error() : err;  // nothing there to delete
    }
    return RemoveAt(pfd, target, rel);
  }

  base::Error Opaque(std::span<const std::string_view> dirComps) {
    const std::string rel = JoinPath(dirComps);
    base::Error err;
    if (Opts.OverlayWhiteouts) {
      const int dfd = DirFor(dirComps, true, &err);
      if (dfd < 0) return err;
      return SetOpaque(dfd, rel);
    }
    if (!Track) return {};  // the root held nothing before this layer: nothing to hide
    const int dfd = DirFor(dirComps, false, &err);
    if (dfd < 0) {
      const int en = base::ErrnoOf(err);
      return en == ENOENT || en == ENOTDIR ? base::Error() : err;
    }
    MarkWritten(dirComps);
    return Prune(dfd, rel, 0);
  }

  // Removes what this layer did not write below a directory (recursively
  // into directories it did write).
  base::Error Prune(int dfd, const std::string& rel, int depth) {
    if (depth > kMaxPruneDepth) return base::Errorf("opaque directory {}: too deep", Display(rel));
    std::vector<std::pair<std::string, bool>> children;  // name, is a directory
    {
      auto listing = base::DirReader::Dup(dfd, Display(rel));
      if (!listing) return listing.error();
      while (const dirent* de = listing->Next()) {
        // DT_UNKNOWN (file systems without d_type): maybe a directory.
        children.emplace_back(de->d_name, de->d_type == DT_DIR || de->d_type == DT_UNKNOWN);
      }
    }
    for (const auto& [name, isDir] : children) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (!Written.count(std::hash<std::string>{}(childRel))) {
        if (base::Error err = RemoveAt(dfd, name, childRel)) return err;
        continue;
      }
      if (!isDir) continue;
      base::UniqueFd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) continue;  // not a directory after all
      if (base::Error err = Prune(sub.get(), childRel, depth + 1)) return err;
    }
    return {};
  }

  base::Error Write(const Entry& e, EntryData* data) {
    const std::string rel = CleanRel(e.Path);
    if (rel.size() >= kMaxPath) return base::PathError("open", "/" + rel.substr(0, 64) + "...", ENAMETOOLONG);
    const auto comps = Components(rel);
    if (!comps.empty() && comps.back().rfind(kWhiteoutPrefix, 0) == 0) return Whiteout(comps, e);
    if (base::Error err = CheckOwner(e, rel)) return err;
    if (comps.empty()) {
      // The root itself: only its attributes can change.
      if (e.Type != EntryType::Directory) {
        return base::Errorf("{} in place of the root directory", TypeName(e.Type));
      }
      RootListed = true;
      return DirAttrs(Root.get(), e, rel, true);
    }
    base::Error err;
    const int pfd = DirFor(std::span(comps).first(comps.size() - 1), true, &err);
    if (pfd < 0) return err;
    const std::string name(comps.back());
    switch (e.Type) {
      case EntryType::Regular:
        err = WriteRegular(pfd, name, rel, e, data);
        break;
      case EntryType::Directory:
        err = WriteDir(pfd, name, rel, e);
        break;
      case EntryType::Symlink: {
        const std::string target(e.Linkname);
        err = CreateReplacing("symlink", pfd, name, rel,
                              [&] { return ::symlinkat(target.c_str(), pfd, name.c_str()); });
        if (!err) err = PathAttrs(pfd, name, rel, e, false);
        break;
      }
      case EntryType::Hardlink:
        err = WriteHardlink(pfd, name, rel, e);
        break;
      case EntryType::CharDevice:
      case EntryType::BlockDevice:
      case EntryType::Fifo:
        err = WriteNode(pfd, name, rel, e);
        break;
    }
    if (!err) MarkWritten(comps);
    return err;
  }

  base::Error Finish() {
    Invalidate();
    Stale.clear();
    for (const auto& d : DirTimes) {
      const std::string rel = DirArena.substr(d.Off, d.Len);
      base::UniqueFd f;
      int fd = Root.get();
      if (!rel.empty()) {
        f.reset(OpenDirInRoot(Root.get(), rel, true));
        if (!f.valid()) {
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // removed or replaced since
          return base::PathError("open", Display(rel), errno);
        }
        fd = f.get();
      }
      if (::futimens(fd, d.Ts) != 0) return base::PathError("utimes", Display(rel), errno);
    }
    DirTimes.clear();
    DirArena.clear();
    return {};
  }
};

EntryWriter::EntryWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryWriter::~EntryWriter() = default;

base::Result<std::unique_ptr<EntryWriter>> EntryWriter::Open(const std::string& root, const WriterOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->Opts = opts;
  impl->RootPath = root;
  impl->Root.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!impl->Root.valid()) return base::PathError("open", root, errno);
  if (!opts.OverlayWhiteouts) {
    // Whether anything is there already (a lower layer seen through an
    // overlay mount): only then must opaque directories know what is ours.
    auto listing = base::DirReader::Dup(impl->Root.get(), root);
    if (!listing) return listing.error();
    impl->Track = listing->Next() != nullptr;
  }
  return std::unique_ptr<EntryWriter>(new EntryWriter(std::move(impl)));
}

base::Error EntryWriter::Write(const Entry& e, EntryData* data) {
  base::Error err = impl_->Write(e, data);
  impl_->Stale.clear();
  ++entries_;
  return err;
}

base::Error EntryWriter::Finish() { return impl_->Finish(); }

LayerFixups EntryWriter::TakeFixups() {
  LayerFixups f;
  f.RootListed = impl_->RootListed;
  f.ImpliedDirs.assign(impl_->Implied.begin(), impl_->Implied.end());
  std::sort(f.ImpliedDirs.begin(), f.ImpliedDirs.end());
  f.Whiteouts = std::move(impl_->Whiteouts);
  f.OpaqueDirs = std::move(impl_->Opaques);
  impl_->Implied.clear();
  return f;
}

}  // namespace korvane::layer

/*
 * Settles an overlay upper directory against the lower ones: drops whiteouts and opaque marks that
 * hide nothing, and gives directories the layer never listed the attributes they have below, or
 * removes them. SettleLayer opens all the roots as fds, then Run takes the recorded paths in turn.
 * Each step rechecks the upper entry, asks FindBelow what the lowers show there and acts on the
 * answer. The first error ends the run and leaves earlier changes in place.
 */
#include "layer/settle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/dir.h"
#include "base/fd.h"
#include "base/fs.h"

namespace korvane::layer {

namespace {

constexpr std::string_view kOverlayXattrPrefix = "trusted.overlay.";
constexpr const char* kOpaqueXattr = "trusted.overlay.opaque";
// A symlink in any component makes the open fail, so a recorded path that now leads through a
// symlink is skipped.
constexpr uint64_t kInRoot = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;

bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

// The two-byte buffer makes the length test exact: a longer value returns 2 or fails with ERANGE,
// so only the single byte y counts.
bool IsOpaque(int dfd) {
  char v[2];
  return ::fgetxattr(dfd, kOpaqueXattr, v, sizeof v) == 1 && v[0] == 'y';
}

// Empty parts are skipped: "a//b/" gives a and b, and an empty path gives no components.
std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "a/b/c" gives "a/b"; a name without a slash gives an empty string, which OpenUpperDir takes as
// the upper root.
std::string ParentOf(const std::string& rel) {
  const size_t j = rel.rfind('/');
  return j == std::string::npos ? std::string() : rel.substr(0, j);
}

std::string BaseOf(const std::string& rel) {
  const size_t j = rel.rfind('/');
  return j == std::string::npos ? rel : rel.substr(j + 1);
}

// What the layers below show at a path.
struct Below {
  bool Found = false;
  struct stat Stat {};
  base::UniqueFd Fd;  // a directory: opened for reading; anything else: O_PATH
};

class Settler {
 public:
  // lowers must come topmost first: FindBelow stops at the first one that decides a path, and Run
  // takes the root's attributes from lowers_[0].
  base::Error Open(const std::string& upper, const std::vector<std::string>& lowers) {
    upperPath_ = upper;
    upper_.reset(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!upper_.valid()) return base::PathError("open", upper, errno);
    for (const auto& l : lowers) {
      base::UniqueFd f(::open(l.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!f.valid()) return base::PathError("open", l, errno);
      lowers_.push_back(std::move(f));
      lowerPaths_.push_back(l);
    }
    return {};
  }

  // Whiteouts go before implied directories because removing one can empty its parent: if no lower
  // has a, the whiteout a/x goes first, and then a is found empty and goes too.
  base::Error Run(const LayerFixups& f) {
    for (const auto& w : f.Whiteouts) {
      if (base::Error err = Whiteout(w)) return err;
    }
    for (const auto& d : f.OpaqueDirs) {
      if (base::Error err = Opaque(d)) return err;
    }
    std::vector<std::string> implied = f.ImpliedDirs;
    // The deepest first: a parent may be left empty by its children.
    std::stable_sort(implied.begin(), implied.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const auto& d : implied) {
      if (base::Error err = ImpliedDir(d)) return err;
    }
    if (!f.RootListed && !lowers_.empty()) {
      struct stat st;
      if (::fstat(lowers_[0].get(), &st) != 0) return base::PathError("stat", lowerPaths_[0], errno);
      if (base::Error err = CopyAttrs(lowers_[0].get(), st, upper_.get(), "")) return err;
    }
    return {};
  }

 private:
  std::string Shown(const std::string& rel) const { return upperPath_ + "/" + rel; }

  // A directory of the upper one, reached without symlinks; -1 when it is
  // not (or no longer) there as such.
  base::UniqueFd OpenUpperDir(const std::string& rel) const {
    if (rel.empty()) return base::UniqueFd(::fcntl(upper_.get(), F_DUPFD_CLOEXEC, 0));
    return base::UniqueFd(base::Openat2(upper_.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, kInRoot));
  }

  // Looks rel up as overlay would, one lower at a time, walking by fd without following symlinks.
  // A name missing in one lower passes the search to the next; a whiteout, a non-directory on the
  // way or an opaque parent ends it with nothing found.
  base::Result<Below> FindBelow(const std::string& rel) const {
    const auto comps = Components(rel);
    Below none;
    if (comps.empty()) return none;
    for (size_t li = 0; li < lowers_.size(); li++) {
      int cur = lowers_[li].get();
      base::UniqueFd hold;
      bool opaqueAbove = false;
      for (size_t k = 0; k < comps.size(); k++) {
        struct stat st;
        if (::fstatat(cur, comps[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT || errno == ENOTDIR) break;
          return base::PathError("lstat", lowerPaths_[li] + "/" + rel, errno);
        }
        // Deleted at this level, or a non-directory in the way: nothing
        // deeper shows under this name.
        if (IsWhiteout(st)) return none;
        if (k + 1 == comps.size()) {
          Below b;
          b.Found = true;
          b.Stat = st;
          // CopyAttrs lists a directory's extended attributes, which an O_PATH fd refuses, hence
          // the readable one. For other types O_PATH avoids blocking on a FIFO or opening a
          // device.
          b.Fd.reset(S_ISDIR(st.st_mode)
                         ? ::openat(cur, comps[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : ::openat(cur, comps[k].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
          if (!b.Fd.valid()) return base::PathError("open", lowerPaths_[li] + "/" + rel, errno);
          return b;
        }
        if (!S_ISDIR(st.st_mode)) return none;
        base::UniqueFd next(::openat(cur, comps[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return base::PathError("open", lowerPaths_[li] + "/" + rel, errno);
        if (IsOpaque(next.get())) opaqueAbove = true;
        hold = std::move(next);
        cur = hold.get();
      }
      // For a/b, a first lower whose a is opaque and lacks b hides any a/b further down, so the
      // next lower is not tried.
      if (opaqueAbove) return none;
    }
    return none;
  }

  // Removes name in dir, keeping the directory's times.
  base::Error RemoveKeepingTimes(int dfd, const std::string& name, int flags, const std::string& rel) {
    struct stat st;
    if (::fstat(dfd, &st) != 0) return base::PathError("stat", Shown(ParentOf(rel)), errno);
    if (::unlinkat(dfd, name.c_str(), flags) != 0) return base::PathError("remove", Shown(rel), errno);
    const timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dfd, ts) != 0) return base::PathError("utimes", Shown(ParentOf(rel)), errno);
    return {};
  }

  base::Error Whiteout(const std::string& rel) {
    base::UniqueFd p = OpenUpperDir(ParentOf(rel));
    if (!p.valid()) return {};
    const std::string name = BaseOf(rel);
    struct stat st;
    // Anything but a 0:0 device now at this name is content and stays.
    if (::fstatat(p.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsWhiteout(st)) return {};
    auto b = FindBelow(rel);
    if (!b) return b.error();
    if (b->Found) return {};
    return RemoveKeepingTimes(p.get(), name, 0, rel);
  }

  base::Error Opaque(const std::string& rel) {
    base::UniqueFd d = OpenUpperDir(rel);
    if (!d.valid() || !IsOpaque(d.get())) return {};
    auto b = FindBelow(rel);
    if (!b) return b.error();
    // Only a directory below would merge with this one; over a file or nothing the mark has no
    // effect and can go.
    if (b->Found && S_ISDIR(b->Stat.st_mode)) return {};
    if (::fremovexattr(d.get(), kOpaqueXattr) != 0 && errno != ENODATA) {
      return base::PathError(std::string("removexattr ") + kOpaqueXattr, Shown(rel), errno);
    }
    return {};
  }

  base::Error ImpliedDir(const std::string& rel) {
    base::UniqueFd d = OpenUpperDir(rel);
    if (!d.valid()) return {};
    auto b = FindBelow(rel);
    if (!b) return b.error();
    if (b->Found && S_ISDIR(b->Stat.st_mode)) return CopyAttrs(b->Fd.get(), b->Stat, d.get(), rel);
    // This directory covers the non-directory below, so it stays even when empty and keeps its own
    // attributes.
    if (b->Found) return {};
    // Nothing below has it: it stays only if the layer put something in it.
    bool empty = true;
    {
      auto listing = base::DirReader::Dup(d.get(), Shown(rel));
      if (!listing) return listing.error();
      empty = listing->Next() == nullptr;
    }
    if (!empty) return {};
    d.reset();
    base::UniqueFd p = OpenUpperDir(ParentOf(rel));
    if (!p.valid()) return {};
    return RemoveKeepingTimes(p.get(), BaseOf(rel), AT_REMOVEDIR, rel);
  }

  // Owner, mode, extended attributes (overlay's own aside) and times.
  base::Error CopyAttrs(int from, const struct stat& st, int to, const std::string& rel) {
    if (::fchown(to, st.st_uid, st.st_gid) != 0) return base::PathError("chown", Shown(rel), errno);
    if (::fchmod(to, st.st_mode & 07777) != 0) return base::PathError("chmod", Shown(rel), errno);
    std::vector<char> names(4096);
    ssize_t n;
    // ERANGE means the list does not fit: the buffer grows fourfold, from 4096 bytes to at most 1
    // MiB.
    while ((n = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
      if (names.size() >= (1u << 20)) break;
      names.resize(names.size() * 4);
    }
    // Linux limits one attribute's value to 64 KiB, so this buffer holds the largest.
    std::vector<uint8_t> value(64 * 1024);
    for (ssize_t i = 0; i < n;) {
      const std::string name(names.data() + i);
      // Each name ends in a NUL: for user.a followed by user.bc, i goes from 0 to 7 and then to
      // 15.
      i += static_cast<ssize_t>(name.size()) + 1;
      // Overlay's marks belong to the layer they are in: an opaque mark copied up would hide the
      // contents below.
      if (name.rfind(kOverlayXattrPrefix, 0) == 0) continue;
      const ssize_t vn = ::fgetxattr(from, name.c_str(), value.data(), value.size());
      if (vn < 0) continue;
      if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(vn), 0) != 0 && errno != ENOTSUP) {
        return base::PathError("setxattr " + name, Shown(rel), errno);
      }
    }
    const timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, ts) != 0) return base::PathError("utimes", Shown(rel), errno);
    return {};
  }

  std::string upperPath_;
  base::UniqueFd upper_;
  std::vector<base::UniqueFd> lowers_;
  std::vector<std::string> lowerPaths_;
};

}  // namespace

base::Error SettleLayer(const std::string& upper, const std::vector<std::string>& lowers, const LayerFixups& fixups) {
  Settler s;
  if (base::Error err = s.Open(upper, lowers)) return err;
  return s.Run(fixups);
}

}  // namespace korvane::layer

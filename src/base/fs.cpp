#include "base/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"

namespace korvane::base {

namespace {

// Tries to remove name in dirfd as a file, then as an empty directory.
// 0: gone (or was not there); 1: a directory with content; -1: errno.
int RemoveOne(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST) return -1;
  return 1;
}

// Empties the directory open at top (which stays). path: how it is named in
// errors.
Error EmptyDir(UniqueFd top, const std::string& path) {
  UniqueFd cur = std::move(top);
  std::vector<std::string> below;  // names from top down to cur
  auto shown = [&](const char* leaf) {
    std::string p = path;
    for (const auto& b : below) p += "/" + b;
    if (leaf) p += std::string("/") + leaf;
    return p;
  };
  while (true) {
    // Empty cur, descending into the first directory that is not empty.
    std::string descend;
    bool sawAny = false;
    {
      auto listing = DirReader::Dup(cur.get(), shown(nullptr));
      if (!listing) return listing.error();
      while (const dirent* de = listing->Next()) {
        sawAny = true;
        const int r = RemoveOne(cur.get(), de->d_name);
        if (r == 0) continue;
        if (r < 0) {
          const int e = errno;
          return PathError("remove", shown(de->d_name), e);
        }
        descend = de->d_name;
        break;
      }
    }
    if (!descend.empty()) {
      UniqueFd next(::openat(cur.get(), descend.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return PathError("open", shown(descend.c_str()), errno);
      cur = std::move(next);
      below.push_back(std::move(descend));
      continue;
    }
    if (sawAny) continue;  // everything seen was removed: look again until empty
    if (below.empty()) return Error();
    // cur is empty: remove it from its parent.
    UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return PathError("open", shown(".."), errno);
    cur = std::move(up);
    const std::string name = below.back();
    below.pop_back();
    if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return PathError("remove", shown(name.c_str()), errno);
    }
  }
}

}  // namespace

Error RemoveAllAt(int dirFd, const std::string& name) {
  const int r = RemoveOne(dirFd, name.c_str());
  if (r == 0) return Error();
  if (r < 0) return PathError("remove", name, errno);
  UniqueFd top(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return errno == ENOENT ? Error() : PathError("open", name, errno);
  if (Error err = EmptyDir(std::move(top), name)) return err;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return PathError("remove", name, errno);
  return Error();
}

Error RemoveContentsAt(int dirFd, const std::string& name) {
  UniqueFd top(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return errno == ENOENT ? Error() : PathError("open", name, errno);
  return EmptyDir(std::move(top), name);
}

int Openat2(int dirfd, const char* path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  for (int i = 0;; ++i) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
    // EAGAIN: a rename raced with the walk; never a lasting state.
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && i < 16))) continue;
    return fd;
  }
}

bool InUserNamespace() {
  static const bool inNS = [] {
    FILE* f = std::fopen("/proc/self/uid_map", "re");
    if (!f) return false;
    long long a = -1, b = -1, c = -1;
    const int n = std::fscanf(f, "%lld %lld %lld", &a, &b, &c);
    std::fclose(f);
    return !(n == 3 && a == 0 && b == 0 && c == 4294967295LL);
  }();
  return inNS;
}

}  // namespace korvane::base

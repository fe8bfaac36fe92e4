#include "snapshots/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

namespace korvane::snapshots {

namespace {

constexpr int kMaxDepth = 64;
std::atomic<uint64_t> gDeepCounter{0};

// Names in the directory open at fd (the descriptor stays open).
base::Result<std::vector<std::string>> readNames(int fd, const std::string& what) {
  int dfd = ::dup(fd);
  if (dfd < 0) return base::PathError("dup", what, errno);
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dfd);
    return base::PathError("opendir", what, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::PathError("readdir", what, e);
  return names;
}

struct Remover {
  int topFd;
  std::deque<std::string> pending;  // names below topFd still to remove

  base::Error removeAt(int dirFd, const std::string& name, int depth) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return base::Error();
      return base::PathError("lstat", name, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return base::PathError("unlink", name, errno);
      return base::Error();
    }
    if (depth >= kMaxDepth) {
      // Continue with this subtree from the top later.
      std::string moved = "rm-deep-" + std::to_string(::getpid()) + "-" + std::to_string(gDeepCounter++);
      if (::renameat(dirFd, name.c_str(), topFd, moved.c_str()) != 0) return base::PathError("rename", name, errno);
      pending.push_back(moved);
      return base::Error();
    }
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::PathError("open", name, errno);
    auto names = readNames(fd, name);
    base::Error err = names.error();
    if (names) {
      for (const auto& child : *names) {
        if ((err = removeAt(fd, child, depth + 1))) break;
      }
    }
    ::close(fd);
    if (err) return err;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::PathError("rmdir", name, errno);
    }
    return base::Error();
  }
};

}  // namespace

base::Error RemoveAllAt(int dirFd, const std::string& name) {
  Remover r{dirFd, {name}};
  while (!r.pending.empty()) {
    std::string n = r.pending.front();
    r.pending.pop_front();
    if (base::Error err = r.removeAt(dirFd, n, 0)) return err;
  }
  return base::Error();
}

base::Error RemoveContentsAt(int dirFd, const std::string& name) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Error();
    return base::PathError("open", name, errno);
  }
  auto names = readNames(fd, name);
  base::Error err = names.error();
  if (names) {
    Remover r{fd, {names->begin(), names->end()}};
    while (!err && !r.pending.empty()) {
      std::string n = r.pending.front();
      r.pending.pop_front();
      err = r.removeAt(fd, n, 0);
    }
  }
  ::close(fd);
  return err;
}

base::Result<bool> SupportsDType(const std::string& dir) {
  // Any entry tells: a file system without d_type reports none of them
  // (only "." and ".." may still come typed).
  if (DIR* d = ::opendir(dir.c_str())) {
    int known = -1;
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n == "." || n == "..") continue;
      known = de->d_type != DT_UNKNOWN;
      break;
    }
    ::closedir(d);
    if (known >= 0) return known == 1;
  } else {
    return base::PathError("opendir", dir, errno);
  }
  std::string tmpl = dir + "/d_type-check-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
  const std::string file = tmpl + "/f";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::rmdir(tmpl.c_str());
    return base::PathError("open", file, e);
  }
  ::close(fd);
  bool ok = false;
  base::Error err;
  if (DIR* d = ::opendir(tmpl.c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      if (std::string(de->d_name) == "f") ok = de->d_type != DT_UNKNOWN;
    }
    ::closedir(d);
  } else {
    err = base::PathError("opendir", tmpl, errno);
  }
  ::unlink(file.c_str());
  ::rmdir(tmpl.c_str());
  if (err) return err;
  return ok;
}

base::Error SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::PathError("fsync", path, e);
  return base::Error();
}

}  // namespace korvane::snapshots

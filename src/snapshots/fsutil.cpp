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

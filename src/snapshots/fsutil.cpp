/*
 * Tells whether a file system reports entry types, from the first entry listed or, in an empty
 * directory, from a probe file that is removed again, and flushes a path to disk.
 */
#include "snapshots/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"

namespace korvane::snapshots {

base::Result<bool> SupportsDType(const std::string& dir) {
  // Any entry tells: a file system without d_type reports none of them
  // (only "." and ".." may still come typed).
  {
    auto listing = base::DirReader::Open(dir);
    if (!listing) return listing.error();
    if (const dirent* de = listing->Next()) return de->d_type != DT_UNKNOWN;
  }
  std::string tmpl = dir + "/d_type-check-XXXXXX";
  // mkdtemp writes the real name into tmpl, and the paths below are built from it.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
  const std::string file = tmpl + "/f";
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    // Saved before rmdir, which may change errno.
    int e = errno;
    ::rmdir(tmpl.c_str());
    return base::PathError("open", file, e);
  }
  fd.reset();
  bool ok = false;
  base::Error err;
  if (auto listing = base::DirReader::Open(tmpl)) {
    while (const dirent* de = listing->Next()) {
      if (std::string(de->d_name) == "f") ok = de->d_type != DT_UNKNOWN;
    }
  } else {
    err = listing.error();
  }
  ::unlink(file.c_str());
  ::rmdir(tmpl.c_str());
  if (err) return err;
  return ok;
}

base::Error SyncPath(const std::string& path) {
  // Opened read-only, because a directory cannot be opened for writing; fsync accepts such a
  // descriptor.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return base::PathError("fsync", path, errno);
  return base::Error();
}

}  // namespace korvane::snapshots

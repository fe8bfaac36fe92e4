#include "base/dir.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::base {

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

DirReader::DirReader(DirReader&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

DirReader& DirReader::operator=(DirReader&& o) noexcept {
  if (this != &o) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(o.dir_, nullptr);
  }
  return *this;
}

Result<DirReader> DirReader::Dup(int dirFd, const std::string& path) {
  UniqueFd dup(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return PathError("open", path, errno);
  return Take(std::move(dup), path);
}

Result<DirReader> DirReader::Take(UniqueFd fd, const std::string& path) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return PathError("opendir", path, errno);  // fd closes as it goes
  fd.release();  // the DIR* owns it now
  // A duplicate shares the file offset of its original, which an earlier
  // listing may have left at the end.
  ::rewinddir(d);
  return DirReader(d);
}

Result<DirReader> DirReader::Open(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return PathError("opendir", path, errno);
  return DirReader(d);
}

const dirent* DirReader::Next() {
  if (dir_ == nullptr) return nullptr;
  while (const dirent* de = ::readdir(dir_)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) return de;
  }
  return nullptr;
}

}  // namespace korvane::base

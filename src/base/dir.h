// Listing a directory through a descriptor: DirReader owns the DIR* (and the
// descriptor below it), so no path out of a function leaks either, and the
// caller's own descriptor is never closed behind its back.
#pragma once

#include <dirent.h>

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace korvane::base {

class DirReader {
 public:
  DirReader() = default;
  ~DirReader();
  DirReader(DirReader&& o) noexcept;
  DirReader& operator=(DirReader&& o) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  // Lists the directory open at dirFd from its first entry; dirFd stays the
  // caller's (the listing reads through a duplicate of it). path names the
  // directory in errors: "open path: ..." when the descriptor cannot be
  // duplicated, "opendir path: ..." when it cannot be listed.
  static Result<DirReader> Dup(int dirFd, const std::string& path);
  // Lists the directory open at fd, which the reader takes over (it is
  // closed on failure too). Errors as for Dup.
  static Result<DirReader> Take(UniqueFd fd, const std::string& path);
  // Opens the directory path itself: "opendir path: ..." on failure.
  static Result<DirReader> Open(const std::string& path);

  // The next entry other than "." and "..", or nullptr at the end of the
  // listing (or when reading it fails). The entry stays valid until the next
  // call.
  const dirent* Next();

 private:
  explicit DirReader(DIR* d) : dir_(d) {}
  DIR* dir_ = nullptr;
};

}  // namespace korvane::base

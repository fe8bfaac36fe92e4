// The entry writer: creates the entries of a layer changeset under a root
// directory, and nowhere else.
//
// Every path of an entry, of a hard link's target and of a whiteout is cleaned
// lexically ("..", ".", "/" prefixes) and then resolved by the kernel relative
// to a directory fd of the root with openat2(RESOLVE_IN_ROOT |
// RESOLVE_NO_MAGICLINKS): symlinks held by the layer or by the tree below it
// are followed as if root were "/", so nothing can climb out of it. Missing
// parent directories are created by a walk of our own that follows symlinks
// by the same rule. The last component is never followed: each entry is made
// with an *at() call on its parent's fd and O_NOFOLLOW / AT_SYMLINK_NOFOLLOW,
// so an existing symlink in its place is replaced, never written through.
//
// Parent directory fds are cached while entries come in directory order;
// the cache is dropped whenever anything is removed or replaced, so a
// directory swapped for a symlink is resolved afresh.
//
// Written straight into an overlay upper directory (overlayWhiteouts), a
// layer cannot see the layers below it: they may not even be unpacked yet.
// What depends on them is recorded instead (LayerFixups) and settled once
// they are in place (SettleLayer, settle.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::layer {

enum class EntryType { Regular, Directory, Symlink, Hardlink, CharDevice, BlockDevice, Fifo };

struct Xattr {
  std::string_view Name;
  std::span<const uint8_t> Value;
};

// One archive entry, as read from the archive (nothing checked yet).
struct Entry {
  std::string_view Path;
  EntryType Type = EntryType::Regular;
  uint32_t Mode = 0;  // permission bits with setuid, setgid and sticky
  int64_t Uid = 0, Gid = 0;
  int64_t Size = 0;  // regular files: the logical size (holes included)
  timespec Mtime{};
  timespec Atime{};
  bool HasAtime = false;
  std::string_view Linkname;  // symlink: target text; hard link: path of the target entry
  uint32_t DevMajor = 0, DevMinor = 0;
  std::vector<Xattr> Xattrs;
};

// The content of a regular file, block by block.
class EntryData {
 public:
  virtual ~EntryData() = default;
  // The next block and its offset in the file (blocks come in order; a gap
  // is a hole). *end = true (and no block) after the last one.
  virtual base::Error Next(std::span<const uint8_t>* block, int64_t* offset, bool* end) = 0;
};

struct WriterOptions {
  // Deletions become 0:0 character devices, opaque directories get
  // trusted.overlay.opaque=y, and a directory made where this layer had put
  // something else is opaque too (it replaces whatever the layers below
  // have there).
  bool OverlayWhiteouts = false;
};

// What a layer written into an overlay upper directory leaves to be decided
// against the layers below it. Paths are relative to the root, cleaned,
// without a leading slash.
struct LayerFixups {
  // The layer had an entry for the root itself ("./"); otherwise the root
  // takes its attributes from the layer below.
  bool RootListed = false;
  // Directories made because an entry needed them, never listed by the
  // layer: they take their attributes from the layer below, or go again if
  // nothing below has them and they stayed empty.
  std::vector<std::string> ImpliedDirs;
  // 0:0 character devices written for deletions: needed only where the
  // layers below show something under that name.
  std::vector<std::string> Whiteouts;
  // Directories marked opaque: needed only where the layers below have a
  // directory there.
  std::vector<std::string> OpaqueDirs;

  bool empty() const { return ImpliedDirs.empty() && Whiteouts.empty() && OpaqueDirs.empty(); }
};

class EntryWriter {
 public:
  static base::Result<std::unique_ptr<EntryWriter>> Open(const std::string& root, const WriterOptions& opts);
  ~EntryWriter();
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  // Writes one entry (a whiteout: applies it). data: the file's content for
  // regular files, else unused (may be null).
  base::Error Write(const Entry& e, EntryData* data);
  // Sets the times of directories, now that their content is complete.
  base::Error Finish();
  // After Finish: what is left to settle against the layers below (only
  // with overlayWhiteouts; else empty but for rootListed).
  LayerFixups TakeFixups();

  // Figures for logs and tests.
  int64_t entries() const { return entries_; }

 private:
  struct Impl;
  explicit EntryWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int64_t entries_ = 0;
};

}  // namespace korvane::layer

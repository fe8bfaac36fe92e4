#include "layer/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

#include "base/log.h"

namespace korvane::layer {

namespace {

struct ReadState {
  ChunkSource* Src;
  base::Error Err;  // the source's own failure, reported instead of libarchive's text
};

la_ssize_t ReadCallback(struct archive* a, void* data, const void** buf) {
  auto* st = static_cast<ReadState*>(data);
  base::Error err;
  auto chunk = st->Src->Next(&err);
  if (err) {
    st->Err = err;
    archive_set_error(a, EIO, "%s", err.Text().c_str());
    return ARCHIVE_FATAL;
  }
  *buf = chunk.data();
  return static_cast<la_ssize_t>(chunk.size());
}

base::Error ArchiveError(struct archive* a, const ReadState& st) {
  if (st.Err) return st.Err;
  const char* msg = archive_error_string(a);
  return base::Errorf("tar: {}", msg ? msg : "read failed");
}

class BlockData final : public EntryData {
 public:
  BlockData(struct archive* a, const ReadState& st) : a_(a), st_(st) {}
  base::Error Next(std::span<const uint8_t>* block, int64_t* offset, bool* end) override {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t off = 0;
    const int r = archive_read_data_block(a_, &buf, &size, &off);
    if (r == ARCHIVE_EOF) {
      *end = true;
      return {};
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(a_, st_);
    *end = false;
    *block = std::span<const uint8_t>(static_cast<const uint8_t*>(buf), size);
    *offset = off;
    return {};
  }

 private:
  struct archive* a_;
  const ReadState& st_;
};

// The entry's kind; false for kinds a layer cannot hold (sockets).
bool KindOf(struct archive_entry* ae, EntryType* t) {
  if (archive_entry_hardlink(ae)) {
    *t = EntryType::Hardlink;
    return true;
  }
  switch (archive_entry_filetype(ae)) {
    case AE_IFDIR:
      *t = EntryType::Directory;
      return true;
    case AE_IFLNK:
      *t = EntryType::Symlink;
      return true;
    case AE_IFCHR:
      *t = EntryType::CharDevice;
      return true;
    case AE_IFBLK:
      *t = EntryType::BlockDevice;
      return true;
    case AE_IFIFO:
      *t = EntryType::Fifo;
      return true;
    case AE_IFSOCK:
      return false;
    default:
      *t = EntryType::Regular;  // libarchive reads unknown type flags as regular files
      return true;
  }
}

}  // namespace

base::Error ApplyTar(ChunkSource& src, EntryWriter& w) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return base::New("tar: out of memory");
  ReadState st{&src, {}};
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &st, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get(), st);
  }
  Entry e;
  while (true) {
    struct archive_entry* ae = nullptr;
    const int r = archive_read_next_header(a.get(), &ae);
    // The end: an end-of-archive marker (two zero blocks, or the one some
    // writers leave), or the stream itself ending where the next header
    // would start, after the last entry's data and padding. Like GNU tar and
    // bsdtar, a missing marker is no fault: the diff ID still covers every
    // byte. A stream that stops inside a header, inside an entry's data or
    // padding, or after a PAX or GNU long-name header without its entry is a
    // fatal error of libarchive's, below.
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(a.get(), st);
    // Warnings are about names that do not convert to the locale: the raw
    // bytes are kept, which is what we want.
    const char* path = archive_entry_pathname(ae);
    if (!path) return base::New("tar: entry without a name");
    e.Path = path;
    if (!KindOf(ae, &e.Type)) {
      log::Debugf("skipping socket {} in layer", e.Path);
      continue;
    }
    e.Mode = archive_entry_perm(ae) & 07777;
    e.Uid = archive_entry_uid(ae);
    e.Gid = archive_entry_gid(ae);
    e.Size = archive_entry_size_is_set(ae) ? archive_entry_size(ae) : 0;
    e.Mtime = timespec{archive_entry_mtime(ae), archive_entry_mtime_nsec(ae)};
    e.HasAtime = archive_entry_atime_is_set(ae);
    if (e.HasAtime) e.Atime = timespec{archive_entry_atime(ae), archive_entry_atime_nsec(ae)};
    e.Linkname = {};
    if (e.Type == EntryType::Hardlink) {
      e.Linkname = archive_entry_hardlink(ae);
    } else if (e.Type == EntryType::Symlink) {
      const char* target = archive_entry_symlink(ae);
      e.Linkname = target ? target : "";
    }
    e.DevMajor = static_cast<uint32_t>(archive_entry_rdevmajor(ae));
    e.DevMinor = static_cast<uint32_t>(archive_entry_rdevminor(ae));
    e.Xattrs.clear();
    if (archive_entry_xattr_reset(ae) > 0) {
      const char* name;
      const void* value;
      size_t size;
      while (archive_entry_xattr_next(ae, &name, &value, &size) == ARCHIVE_OK) {
        e.Xattrs.push_back(Xattr{name, std::span<const uint8_t>(static_cast<const uint8_t*>(value), size)});
      }
    }
    if (e.Size < 0) return base::Errorf("tar: {}: negative size", e.Path);
    BlockData data(a.get(), st);
    if (base::Error err = w.Write(e, e.Type == EntryType::Regular ? &data : nullptr)) {
      // A read failure inside the entry's data is the stream's fault.
      return st.Err ? st.Err : err;
    }
  }
}

}  // namespace korvane::layer

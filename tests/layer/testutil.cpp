/*
 * Makes test data for archives and describes file trees as comparable text. The methods that add
 * entries to a tar stream pass through Add, which has libarchive write a header and any content by
 * way of a callback into one string; Finish or FinishWithoutMarker then returns a copy of it.
 * Entries have to be added before Finish, which closes the archive. The compressors go through a
 * temporary file and an external tool, while ListTree walks directories and stores one Describe
 * line under each relative path.
 */
#include "testutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/sha256.h"
#include "disk/testenv.h"

namespace korvane::archivetest {

// Out is the target of libarchive's write callback, so it has to stay at one address and outlive
// A; keeping both in a heap object gives that.
struct TarBuilder::Impl {
  struct archive* A = nullptr;
  std::string Out;
  bool Closed = false;
};

namespace {
// Returning n reports the whole block as taken. A smaller count would make libarchive offer the
// rest again.
la_ssize_t AppendCb(struct archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace

TarBuilder::TarBuilder(Format f) : impl_(new Impl) {
  impl_->A = archive_write_new();
  switch (f) {
    case Format::Pax:
      archive_write_set_format_pax(impl_->A);  // every attribute, times to the nanosecond
      break;
    case Format::Gnu:
      archive_write_set_format_gnutar(impl_->A);
      break;
    case Format::Ustar:
      archive_write_set_format_ustar(impl_->A);
      break;
  }
  archive_write_set_bytes_per_block(impl_->A, 0);  // unblocked: the stream is exactly the entries
  if (archive_write_open(impl_->A, &impl_->Out, nullptr, AppendCb, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(impl_->A));
  }
}

// Freeing an archive that is still open closes it first, which can append to Out through the
// callback. The Impl is therefore deleted second.
TarBuilder::~TarBuilder() {
  archive_write_free(impl_->A);
  delete impl_;
}

// Callers pass at most one of content, symlink and hardlink, with null for the rest. An rdev of 0
// leaves the device number unset. Throws when libarchive refuses the header.
void TarBuilder::Add(const std::string& path, unsigned type, const EntryOpts& o, const std::string* content,
                     const std::string* symlink, const std::string* hardlink, dev_t rdev) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, path.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, o.Mode);
  archive_entry_set_uid(e, o.Uid);
  archive_entry_set_gid(e, o.Gid);
  archive_entry_set_mtime(e, o.Mtime, o.MtimeNsec);
  // A negative Atime leaves the field out of the entry, while 0 is stored as a real time.
  if (o.Atime >= 0) archive_entry_set_atime(e, o.Atime, 0);
  for (const auto& [k, v] : o.Xattrs) archive_entry_xattr_add_entry(e, k.c_str(), v.data(), v.size());
  if (symlink) archive_entry_copy_symlink(e, symlink->c_str());
  if (hardlink) {
    archive_entry_copy_hardlink(e, hardlink->c_str());
    archive_entry_set_size(e, 0);
  }
  if (rdev) archive_entry_set_rdev(e, rdev);
  // The size has to be known before the header is written, because tar stores it there and
  // libarchive takes no more content than it announces. Links, directories and devices come with
  // null content and get 0.
  archive_entry_set_size(e, content ? static_cast<la_int64_t>(content->size()) : 0);
  // libarchive's codes fall with severity, so a warning passes and worse results throw. The entry
  // is freed here because the throw skips the free at the end.
  if (archive_write_header(impl_->A, e) < ARCHIVE_WARN) {
    std::string msg = archive_error_string(impl_->A);
    archive_entry_free(e);
    throw std::runtime_error("tar header " + path + ": " + msg);
  }
  if (content && !content->empty()) archive_write_data(impl_->A, content->data(), content->size());
  archive_entry_free(e);
}

TarBuilder& TarBuilder::File(const std::string& path, const std::string& content, EntryOpts o) {
  Add(path, AE_IFREG, o, &content, nullptr, nullptr, 0);
  return *this;
}
TarBuilder& TarBuilder::Dir(const std::string& path, EntryOpts o) {
  Add(path, AE_IFDIR, o, nullptr, nullptr, nullptr, 0);
  return *this;
}
TarBuilder& TarBuilder::Symlink(const std::string& path, const std::string& target, EntryOpts o) {
  Add(path, AE_IFLNK, o, nullptr, &target, nullptr, 0);
  return *this;
}
TarBuilder& TarBuilder::Hardlink(const std::string& path, const std::string& target) {
  Add(path, AE_IFREG, EntryOpts{}, nullptr, nullptr, &target, 0);
  return *this;
}
TarBuilder& TarBuilder::CharDev(const std::string& path, unsigned major, unsigned minor, EntryOpts o) {
  Add(path, AE_IFCHR, o, nullptr, nullptr, nullptr, makedev(major, minor));
  return *this;
}
TarBuilder& TarBuilder::BlockDev(const std::string& path, unsigned major, unsigned minor, EntryOpts o) {
  Add(path, AE_IFBLK, o, nullptr, nullptr, nullptr, makedev(major, minor));
  return *this;
}
TarBuilder& TarBuilder::Fifo(const std::string& path, EntryOpts o) {
  Add(path, AE_IFIFO, o, nullptr, nullptr, nullptr, 0);
  return *this;
}

// Closed makes a second call return the same bytes without closing again.
std::string TarBuilder::Finish() {
  if (!impl_->Closed) {
    archive_write_close(impl_->A);
    impl_->Closed = true;
  }
  return impl_->Out;
}

// Works because output is unblocked: the bytes are already in Out while the archive stays open.
// Five bytes of content, for example, are followed by 507 bytes of padding to fill the 512-byte
// block. The marker written when the archive is later freed does not reach the returned copy.
std::string TarBuilder::FinishWithoutMarker() {
  archive_write_finish_entry(impl_->A);  // the last entry's padding
  return impl_->Out;
}

size_t MemReader::Read(std::span<uint8_t> buf, base::Error* err) {
  *err = base::Error();
  // Tested before the end of data, so a failAt equal to the data size gives the failure and not
  // EOF. With 10 bytes, chunk 4 and failAt 6, a large buffer gets 4 bytes, then 2, then the error.
  if (off_ >= failAt_) {
    *err = failErr_;
    return 0;
  }
  if (off_ >= data_.size()) {
    *err = base::EOF_();
    return 0;
  }
  size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
  if (failAt_ != SIZE_MAX) n = std::min(n, failAt_ - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  return n;
}

namespace {
std::string RunTool(const std::vector<std::string>& argv, const std::string& input) {
  char tmpl[] = "/tmp/korvane-archivetest-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  {
    // The inner scope closes the stream, which flushes the input before the tool opens the file.
    std::ofstream f(tmpl, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  std::vector<std::string> av = argv;
  av.push_back(tmpl);
  auto r = disktest::Run(av);
  ::unlink(tmpl);
  // Checked after the unlink, so a failing tool does not leave its input file behind.
  if (r.Status != 0) throw std::runtime_error(argv[0] + " failed: " + r.Err);
  return r.Out;
}
}  // namespace

std::string Gzip(const std::string& data, int level) {
  // With -n gzip leaves the file name and time out of its header; otherwise the random temporary
  // name would change the output from run to run.
  return RunTool({"/usr/bin/gzip", "-c", "-n", "-" + std::to_string(level)}, data);
}

std::string Zstd(const std::string& data, int level) {
  return RunTool({"/usr/bin/zstd", "-c", "-q", "-" + std::to_string(level)}, data);
}

// Both header fields are little-endian: n = 0 starts with 50 2A 4D 18, and a 5-byte payload gives
// the size 05 00 00 00. The format reserves 16 magic numbers, so n runs from 0 to 15.
std::string SkippableFrame(const std::string& payload, int n) {
  std::string f;
  const uint32_t magic = 0x184D2A50u + static_cast<uint32_t>(n);
  const uint32_t size = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>((magic >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) f += static_cast<char>((size >> (8 * i)) & 0xff);
  return f + payload;
}

// A file that cannot be opened reads as empty; PathExists tells the two apart.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Sha256Hex(const std::string& data) { return base::Sha256Hex(data); }

// Type and permissions are printed in octal without a leading zero, so a root-owned 0755 directory
// starts "40000 755 0:0". A fifo gets just this common part.
std::string Describe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream o;
  o << std::oct << (st.st_mode & 0170000) << " " << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":"
    << st.st_gid;
  if (S_ISREG(st.st_mode)) {
    o << " size=" << st.st_size << " sha=" << Sha256Hex(ReadFileOrEmpty(path)).substr(0, 16)
      << " mtime=" << st.st_mtim.tv_sec << " nlink=" << st.st_nlink;
  } else if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    // readlink does not terminate the buffer, so the length comes from n; a failure gives an empty
    // target.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    o << " -> " << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    o << " dev=" << major(st.st_rdev) << "," << minor(st.st_rdev);
  } else if (S_ISDIR(st.st_mode)) {
    o << " mtime=" << st.st_mtim.tv_sec;
  }
  return o.str();
}

namespace {
void ListInto(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, "..")) names.push_back(de->d_name);
  }
  ::closedir(d);
  // The names are gathered and the directory closed before descending, so a deep tree does not
  // hold one open handle per level.
  for (const auto& n : names) {
    const std::string p = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
    (*out)[r] = Describe(p);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ListInto(p, r, out);
  }
}
}  // namespace

// The map sorts by path, so the order in which readdir returns names does not affect a comparison.
// The root directory itself has no entry.
std::map<std::string, std::string> ListTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  ListInto(dir, "", &out);
  return out;
}

}  // namespace korvane::archivetest

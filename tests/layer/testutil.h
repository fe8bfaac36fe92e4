// Test support for the archive package: tar streams made with libarchive's
// write side, compression with the real gzip and zstd tools, an in-memory
// reader, and a listing of a tree to compare file systems before and after.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"

namespace korvane::archivetest {

struct EntryOpts {
  unsigned Mode = 0644;
  int64_t Uid = 0, Gid = 0;
  int64_t Mtime = 1600000000;
  long MtimeNsec = 0;
  int64_t Atime = -1;  // -1: not stored
  std::map<std::string, std::string> Xattrs;
};

inline EntryOpts Mode(unsigned mode) {
  EntryOpts o;
  o.Mode = mode;
  return o;
}

// A tar stream built in memory. Names and link targets are stored exactly as
// given ("..", absolute names and all).
class TarBuilder {
 public:
  enum class Format { Pax, Gnu, Ustar };
  explicit TarBuilder(Format f = Format::Pax);
  ~TarBuilder();
  TarBuilder(const TarBuilder&) = delete;
  TarBuilder& operator=(const TarBuilder&) = delete;

  TarBuilder& File(const std::string& path, const std::string& content, EntryOpts o = {});
  TarBuilder& Dir(const std::string& path, EntryOpts o = Mode(0755));
  TarBuilder& Symlink(const std::string& path, const std::string& target, EntryOpts o = Mode(0777));
  TarBuilder& Hardlink(const std::string& path, const std::string& target);
  TarBuilder& CharDev(const std::string& path, unsigned major, unsigned minor, EntryOpts o = Mode(0600));
  TarBuilder& BlockDev(const std::string& path, unsigned major, unsigned minor, EntryOpts o = Mode(0600));
  TarBuilder& Fifo(const std::string& path, EntryOpts o = Mode(0644));
  // The stream with its end-of-archive marker (two zero blocks, padded as
  // libarchive pads).
  std::string Finish();
  // The stream without the end-of-archive marker.
  std::string FinishWithoutMarker();

 private:
  void Add(const std::string& path, unsigned type, const EntryOpts& o, const std::string* content,
           const std::string* symlink, const std::string* hardlink, dev_t rdev);
  struct Impl;
  Impl* impl_;
};

// Reads a string in chunks of at most `chunk` bytes; optionally fails with
// `err` once `failAt` bytes have been read.
class MemReader : public base::Reader {
 public:
  explicit MemReader(std::string data, size_t chunk = 1 << 16) : data_(std::move(data)), chunk_(chunk) {}
  void FailAt(size_t off, base::Error err) {
    failAt_ = off;
    failErr_ = std::move(err);
  }
  size_t Read(std::span<uint8_t> buf, base::Error* err) override;
  size_t Offset() const { return off_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t off_ = 0;
  size_t failAt_ = SIZE_MAX;
  base::Error failErr_;
};

// The data compressed by the real tools ("gzip -c -n", "zstd -c -q").
std::string Gzip(const std::string& data, int level = 6);
std::string Zstd(const std::string& data, int level = 3);
// A zstd skippable frame (magic 0x184D2A50 + n) holding payload.
std::string SkippableFrame(const std::string& payload, int n = 0);

// Description of one file-system object (type, mode, owner, size, content
// digest, link target, device number, mtime).
std::string Describe(const std::string& path);
// Describe() of every object below dir (relative paths), not following symlinks.
std::map<std::string, std::string> ListTree(const std::string& dir);

std::string ReadFileOrEmpty(const std::string& path);
bool PathExists(const std::string& path);  // lstat
std::string Sha256Hex(const std::string& data);

}  // namespace korvane::archivetest

// Compression detection by magic and the decompressing reader.
#include <array>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "archive/decoder.h"

namespace korvane::archive {

// Gzip is settled by three bytes, the third being the deflate method, while zstd needs four. A
// head too short for either test, an empty one included, counts as uncompressed.
Compression DetectCompression(std::span<const uint8_t> head) {
  if (head.size() >= 3 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 0x08) return Compression::Gzip;
  if (head.size() >= 4) {
    if (head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) return Compression::Zstd;
    // Skippable frames: magic 0x184D2A50..0x184D2A5F, little-endian.
    if ((head[0] & 0xf0) == 0x50 && head[1] == 0x2a && head[2] == 0x4d && head[3] == 0x18) {
      return Compression::Zstd;
    }
  }
  return Compression::Uncompressed;
}

std::string_view CompressionName(Compression c) {
  switch (c) {
    case Compression::Gzip:
      return "gzip";
    case Compression::Zstd:
      return "zstd";
    case Compression::Uncompressed:
      break;
  }
  return "uncompressed";
}

namespace {

constexpr size_t kHeadSize = 4;
constexpr size_t kInputBuffer = 128 * 1024;

// Hands out the bytes read ahead for detection, then the rest of src.
class PassThrough final : public base::Reader {
 public:
  // srcDone tells that src already ended while the head was being read, so Read reports the end
  // itself and does not ask src again.
  PassThrough(base::Reader& src, std::vector<uint8_t> head, bool srcDone)
      : src_(src), head_(std::move(head)), srcDone_(srcDone) {}

  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    *err = base::Error();
    if (buf.empty()) return 0;
    if (off_ < head_.size()) {
      // A read never mixes head and source: with 4 bytes of head and room for 10, the first call
      // returns 4 and the next one goes to src.
      const size_t n = std::min(buf.size(), head_.size() - off_);
      std::memcpy(buf.data(), head_.data() + off_, n);
      off_ += n;
      return n;
    }
    if (srcDone_) {
      *err = base::EOF_();
      return 0;
    }
    return src_.Read(buf, err);
  }

 private:
  base::Reader& src_;
  std::vector<uint8_t> head_;
  size_t off_ = 0;
  bool srcDone_;
};

class DecompressReader final : public base::Reader {
 public:
  // The buffer holds at least the whole head, which becomes the first input. pending_ points into
  // buf_, so buf_ must not be resized afterwards.
  DecompressReader(base::Reader& src, Compression c, std::vector<uint8_t> head, bool srcDone)
      : src_(src), c_(c), dec_(NewDecoder(c)), buf_(std::max(kInputBuffer, head.size())), srcDone_(srcDone) {
    if (!head.empty()) std::memcpy(buf_.data(), head.data(), head.size());
    pending_ = std::span<const uint8_t>(buf_.data(), head.size());
  }

  size_t Read(std::span<uint8_t> out, base::Error* err) override {
    *err = base::Error();
    if (out.empty()) return 0;
    if (failed_) {
      *err = failed_;
      return 0;
    }
    while (true) {
      std::span<uint8_t> rest = out;
      // Decode moves the front of pending_ past what it consumed and the front of rest past what
      // it wrote, so the shrinkage of rest is the output made.
      if (base::Error e = dec_->Decode(&pending_, &rest)) return fail(e, err);
      const size_t made = out.size() - rest.size();
      // Output is returned before more input is fetched; whatever is left in pending_ waits for
      // the next call.
      if (made > 0) return made;
      if (!pending_.empty()) {
        // Input left and room for output but nothing came out: cannot happen
        // with a sane decoder; never spin on it.
        return fail(base::Errorf("%s: decoder made no progress", CompressionName(c_)), err);
      }
      if (srcDone_) {
        // Reached only after the decoder, called with no input left, gave no more output. Whether
        // the stream was finished then separates a normal end from a truncated one.
        if (dec_->Complete()) {
          *err = base::EOF_();
          return 0;
        }
        return fail(TruncatedStream(c_), err);
      }
      base::Error re;
      // buf_ can be overwritten here because the check above has shown that pending_ is empty.
      const size_t n = src_.Read(buf_, &re);
      pending_ = std::span<const uint8_t>(buf_.data(), n);
      if (re) {
        if (!base::IsEOF(re)) {
          // Bytes read with the error are dropped: the stream is broken anyway.
          return fail(re, err);
        }
        // The end may arrive together with n last bytes; the loop decodes those before it looks at
        // srcDone_ again.
        srcDone_ = true;
      }
    }
  }

 private:
  size_t fail(const base::Error& e, base::Error* err) {
    // The error is kept, so later reads repeat it without touching the decoder or src.
    failed_ = e;
    *err = e;
    return 0;
  }

  base::Reader& src_;
  Compression c_;
  std::unique_ptr<Decoder> dec_;
  std::vector<uint8_t> buf_;
  std::span<const uint8_t> pending_;
  bool srcDone_;
  base::Error failed_;
};

}  // namespace

// The returned reader keeps a reference to src, which must outlive it.
base::Result<std::unique_ptr<base::Reader>> NewDecompressor(base::Reader& src) {
  std::vector<uint8_t> head(kHeadSize);
  base::Error err;
  const size_t n = base::ReadFull(src, head, &err);
  // Cut to what was read, so that detection sees no filler zeros: a 2-byte blob gives a head of 2
  // and passes through unchanged.
  head.resize(n);
  bool srcDone = false;
  if (err) {
    if (!base::IsEOF(err) && !base::Is(err, base::ErrUnexpectedEOF())) return err;
    srcDone = true;  // a blob shorter than the magic
  }
  const Compression c = DetectCompression(head);
  if (c == Compression::Uncompressed) {
    return std::unique_ptr<base::Reader>(std::make_unique<PassThrough>(src, std::move(head), srcDone));
  }
  return std::unique_ptr<base::Reader>(std::make_unique<DecompressReader>(src, c, std::move(head), srcDone));
}

}  // namespace korvane::archive

// gzip through ISA-L's igzip (one member after the other, each header and
// CRC checked) and zstd through libzstd's streaming API (which steps over
// skippable frames). Both refuse bytes after the last member / frame that do
// not start another one.
#include "layer/decoder.h"

#include <isa-l/igzip_lib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace korvane::layer {

namespace {

constexpr size_t kMaxIsalSpan = std::numeric_limits<uint32_t>::max();

class GzipDecoder final : public Decoder {
 public:
  GzipDecoder() : st_(std::make_unique<inflate_state>()) { isal_inflate_init(st_.get()); }

  base::Error Decode(std::span<const uint8_t>* in, std::span<uint8_t>* out) override {
    while (true) {
      if (!inMember_) {
        if (in->empty()) return {};
        // A further member must start with the gzip magic; anything else
        // after a complete member is garbage.
        if ((*in)[0] != 0x1f || (in->size() > 1 && (*in)[1] != 0x8b)) {
          return members_ ? base::New("gzip: trailing garbage after the compressed stream")
                          : base::New("gzip: invalid header");
        }
        isal_inflate_reset(st_.get());
        st_->crc_flag = ISAL_GZIP;
        inMember_ = true;
      }
      const size_t inLen = std::min(in->size(), kMaxIsalSpan);
      const size_t outLen = std::min(out->size(), kMaxIsalSpan);
      st_->next_in = const_cast<uint8_t*>(in->data());
      st_->avail_in = static_cast<uint32_t>(inLen);
      st_->next_out = out->data();
      st_->avail_out = static_cast<uint32_t>(outLen);
      const int ret = isal_inflate(st_.get());
      const size_t used = inLen - st_->avail_in;
      const size_t made = outLen - st_->avail_out;
      *in = in->subspan(used);
      *out = out->subspan(made);
      if (ret != ISAL_DECOMP_OK) return ErrorOf(ret);
      if (st_->block_state == ISAL_BLOCK_FINISH) {
        inMember_ = false;
        ++members_;
        continue;
      }
      if (out->empty() || (used == 0 && made == 0)) return {};
      // Progress: go on (more input to use, or output held back to flush).
    }
  }

  bool Complete() const override { return !inMember_ && members_ > 0; }

 private:
  base::Error ErrorOf(int ret) const {
    switch (ret) {
      case ISAL_INVALID_WRAPPER:
        return members_ ? base::New("gzip: trailing garbage after the compressed stream")
                        : base::New("gzip: invalid header");
      case ISAL_UNSUPPORTED_METHOD:
        return base::New("gzip: unsupported compression method");
      case ISAL_INCORRECT_CHECKSUM:
        return base::New("gzip: invalid checksum");
      case ISAL_NEED_DICT:
        return base::New("gzip: stream needs a preset dictionary");
      default:
        return base::Errorf("gzip: invalid compressed data (igzip error {})", ret);
    }
  }

  std::unique_ptr<inflate_state> st_;
  bool inMember_ = false;
  int64_t members_ = 0;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : ds_(ZSTD_createDStream()) {
    // The default window limit (128 MiB): every window the zstd tool writes
    // without --long, while a hostile frame cannot ask for more.
    ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, 27);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }

  base::Error Decode(std::span<const uint8_t>* in, std::span<uint8_t>* out) override {
    while (true) {
      ZSTD_inBuffer ib{in->data(), in->size(), 0};
      ZSTD_outBuffer ob{out->data(), out->size(), 0};
      const size_t r = ZSTD_decompressStream(ds_, &ob, &ib);
      *in = in->subspan(ib.pos);
      *out = out->subspan(ob.pos);
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_prefix_unknown && frames_ > 0) {
          return base::New("zstd: trailing garbage after the compressed stream");
        }
        return base::Errorf("zstd: {}", ZSTD_getErrorName(r));
      }
      if (ib.pos == 0 && ob.pos == 0) return {};  // needs more input (or is drained)
      complete_ = r == 0;
      if (complete_) ++frames_;
      if (out->empty()) return {};
    }
  }

  bool Complete() const override { return complete_; }

 private:
  ZSTD_DStream* ds_;
  bool complete_ = false;
  int64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> NewDecoder(Compression c) {
  switch (c) {
    case Compression::Gzip:
      return std::make_unique<GzipDecoder>();
    case Compression::Zstd:
      return std::make_unique<ZstdDecoder>();
    case Compression::Uncompressed:
      break;
  }
  return nullptr;
}

base::Error TruncatedStream(Compression c) {
  return base::Errorf("{}: {}", CompressionName(c), base::Cause(base::ErrUnexpectedEOF()));
}

}  // namespace korvane::layer

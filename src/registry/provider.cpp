/*
 * Gives access to registry blobs either by offset or as a sequential stream. The provider opens a
 * blob through its FetcherEx and wraps the stream in a buffered reader that turns offset reads
 * into seeks and buffered reads, or builds a ranged stream when the blob is large enough. A small
 * adapter keeps a running offset to turn an offset reader back into a stream. The blob's size,
 * from the descriptor or a HEAD request, becomes the reader's limit. Reads change the reader's
 * position and buffer without a lock, so one reader must not serve two threads at once.
 */
#include <algorithm>

#include "base/log.h"
#include "registry/buffered_reader.h"
#include "registry/content.h"

namespace korvane::registry {

// src_ is a plain pointer taken from readCloser_ after the move, so readCloser_ must be declared
// first. A negative size means unknown and switches the length limit off.
bufferedReaderAt::bufferedReaderAt(std::unique_ptr<base::ReadSeekCloser> readCloser, int64_t size)
    : readCloser_(std::move(readCloser)), buf_(kBufferSize), src_(readCloser_.get()), size_(size) {}

void bufferedReaderAt::BufReset(base::Reader* src) {
  r_ = w_ = 0;
  pending_ = base::Error();
  src_ = src;
}

// Reads the source at most once per call and may return less than asked, so ReadAt loops over it.
// An error that arrives with buffered data waits in pending_ until that data is used up: if a
// refill brings 100 bytes and the end of the stream, requests of 60 bytes get 60, then 40, then
// the end.
size_t bufferedReaderAt::BufRead(std::span<uint8_t> p, base::Error* err) {
  *err = base::Error();
  if (p.empty()) {
    if (r_ < w_) return 0;
    *err = std::exchange(pending_, base::Error());
    return 0;
  }
  if (r_ == w_) {
    if (pending_) {
      *err = std::exchange(pending_, base::Error());
      return 0;
    }
    if (!src_) {
      *err = base::EOF_();
      return 0;
    }
    if (p.size() >= buf_.size()) {
      // Large read into an empty buffer: straight into the caller's memory.
      return src_->Read(p, err);
    }
    r_ = w_ = 0;
    size_t n = src_->Read(buf_, &pending_);
    if (n == 0) {
      *err = std::exchange(pending_, base::Error());
      return 0;
    }
    w_ = n;
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(r_), n, p.begin());
  r_ += n;
  return n;
}

size_t bufferedReaderAt::ReadAt(std::span<uint8_t> p, int64_t off, base::Error* err) {
  *err = base::Error();
  // currOff_ is the offset of the next byte to hand out, not the source's position, which may be
  // ahead by what is buffered. Reads that follow one another therefore need no seek and keep the
  // buffer.
  if (off != currOff_) {
    auto pos = readCloser_->Seek(off);
    if (!pos) {
      *err = base::Wrapf(pos.error(), "Failed to seek to offset {}", off);
      return 0;
    }
    // What is buffered belongs to the old position and has to go once the seek succeeds.
    BufReset(readCloser_.get());
    currOff_ = off;
  }
  // A blob of known size is never read past it: a read is cut one byte
  // beyond the end, and that byte, if the registry sends it, is an error.
  // Neither a body that runs on nor one that never ends is read through.
  std::span<uint8_t> want = p;
  if (size_ >= 0) {
    // With size 100 and offset 90, a 50-byte request is cut to 11 bytes. Ten bytes and then the
    // end is a normal short read; an eleventh means the content is too long. Past the end, room is
    // still 1.
    const int64_t room = std::max<int64_t>(size_ - currOff_, 0) + 1;
    if (static_cast<int64_t>(want.size()) > room) want = want.first(static_cast<size_t>(room));
  }
  size_t total = 0;
  for (;;) {
    base::Error e;
    total += BufRead(want.subspan(total), &e);
    // Tested before the error, so a read that is filled completely succeeds even if the source
    // reports its end along with the last bytes.
    if (total == want.size()) break;
    if (e) {
      *err = e;
      break;
    }
  }
  if (size_ >= 0 && currOff_ + static_cast<int64_t>(total) > size_) {
    const size_t inside = static_cast<size_t>(std::max<int64_t>(size_ - currOff_, 0));
    // Not what the descriptor describes: corrupted image data.
    *err = base::Wrap(ErrUnsupportedImageFormat(), base::Sprintf("content runs past its size of {} bytes", size_));
    // The position counts the extra byte too, since the source has already given it out, though
    // the caller is told only of the bytes inside the size.
    currOff_ += static_cast<int64_t>(total);
    return inside;
  }
  currOff_ += static_cast<int64_t>(total);
  return total;
}

base::Error bufferedReaderAt::Close() {
  // Drops the buffer and the plain pointer to the source before the source is closed.
  BufReset(nullptr);
  return readCloser_->Close();
}

std::unique_ptr<bufferedReaderAt> newBufferedReaderAt(std::unique_ptr<base::ReadSeekCloser> readCloser,
                                                      int64_t size) {
  return std::make_unique<bufferedReaderAt>(std::move(readCloser), size);
}

size_t contentReader::Read(std::span<uint8_t> buf, base::Error* err) {
  size_t n = reader->ReadAt(buf, off, err);
  // Moves by what was delivered even when an error comes with it, so the next read goes on right
  // after those bytes.
  off += static_cast<int64_t>(n);
  return n;
}

base::Result<std::unique_ptr<base::ReadCloser>> Provider::Stream(const base::Context& ctx,
                                                                 const oci::Descriptor& desc, const StreamOptions&) {
  auto ra = ReaderAt(ctx, desc);
  if (!ra) return ra.error();
  return std::unique_ptr<base::ReadCloser>(std::make_unique<contentReader>(std::move(*ra)));
}

namespace {

class RegistryProvider : public Provider {
 public:
  explicit RegistryProvider(std::shared_ptr<FetcherEx> fetcher) : fetcher(std::move(fetcher)) {}

  base::Result<std::unique_ptr<base::ReaderAtCloser>> ReaderAt(const base::Context& ctx,
                                                               const oci::Descriptor& desc) override {
    return ReaderAtWith(ctx, desc, FetchOptions{});
  }

  // Large blobs come in ranged parts on several connections, sized for the
  // host's link; the others as one stream. Their requests queue in the
  // blob's order.
  base::Result<std::unique_ptr<base::ReadCloser>> Stream(const base::Context& ctx, const oci::Descriptor& desc,
                                                         const StreamOptions& opts) override {
    const auto sched = HostScheduler::For(OriginOf(fetcher->getV2BlobURL(desc)));
    StreamOptions o = opts;
    // A part size function set by the caller wins; otherwise the host's scheduler is asked at each
    // call.
    if (!o.PartSize) o.PartSize = [sched] { return sched->PartSize(); };
    if (!UsesRangedParts(desc, o.PartSize())) {
      FetchOptions fo;
      fo.Order = opts.Order;
      auto ra = ReaderAtWith(ctx, desc, fo);
      if (!ra) return ra.error();
      return std::unique_ptr<base::ReadCloser>(std::make_unique<contentReader>(std::move(*ra)));
    }
    // The callback holds the fetcher and the descriptor by value rather than this, so it does not
    // depend on the provider staying alive.
    std::shared_ptr<FetcherEx> f = fetcher;
    return NewRangedStream(
        ctx,
        [f, desc](const base::Context& c, int64_t offset, int64_t end, const FetchOptions& fo) {
          return f->FetchRange(c, desc, offset, end, fo);
        },
        desc, o);
  }

  base::Result<std::unique_ptr<base::ReaderAtCloser>> ReaderAtWith(const base::Context& ctx,
                                                                     const oci::Descriptor& desc,
                                                                     const FetchOptions& fo) {
    auto stream = fetcher->Fetch(ctx, desc, fo);
    if (!stream) return stream.error();
    int64_t sz = BlobSize(ctx, desc);
    return std::unique_ptr<base::ReaderAtCloser>(newBufferedReaderAt(std::move(*stream), sz));
  }

  // A failed HEAD does not fail the read: -1 lets the reader work without a length limit.
  int64_t BlobSize(const base::Context& ctx, const oci::Descriptor& desc) const {
    if (desc.Size != -1) return desc.Size;
    auto resp = fetcher->Head(ctx, desc);
    if (!resp) {
      log::Warnf("Fetcher Head request failed for {}. Err {}", &desc, resp.error());
      return -1;
    }
    return (*resp)->ContentLength;
  }

  const std::shared_ptr<FetcherEx> fetcher;
};

}  // namespace

std::shared_ptr<Provider> NewRegistryProvider(std::shared_ptr<FetcherEx> fetcher) {
  return std::make_shared<RegistryProvider>(std::move(fetcher));
}

}  // namespace korvane::registry

/*
 * Works out the missing sizes and media types of an image's layers, several layers at a time.
 * ResolveLayers queues one job per layer, up to kMaxLayerWorkers threads run
 * LayerResolver::Resolve on them, and the calling thread gathers the results. Resolve completes
 * the blob descriptor first, since the diff size is then derived from the blob's size and media
 * type. A failed layer still yields a result, so the gathering loop can count on one per job.
 */
#include "content/layer_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "oci/manifest.h"

namespace korvane::content {

namespace {

// gzip (1F 8B 08) or zstd (frame magic, or a skippable frame when more than
// seven bytes are at hand).
bool isCompressed(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08) return true;
  if (b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) return true;
  if (b.size() < 8) return false;
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  // Skippable frame magics run from 0x184D2A50 to 0x184D2A5F, stored low byte first, so the low
  // four bits are masked off: 5A 2A 4D 18 reads as 0x184D2A5A and matches.
  return (v & 0xFFFFFFF0u) == 0x184D2A50u;
}

enum class layerKind { uncompressed, gzip, unsupported };

layerKind kindOf(const std::string& mt) {
  if (mt == oci::MediaTypeImageLayer || mt == oci::MediaTypeDockerSchema2Layer ||
      mt == oci::MediaTypeDockerSchema2LayerForeign || mt == oci::MediaTypeImageLayerNonDistributable)
    return layerKind::uncompressed;
  if (mt == oci::MediaTypeImageLayerGzip || mt == oci::MediaTypeDockerSchema2LayerGzip ||
      mt == oci::MediaTypeDockerSchema2LayerForeignGzip || mt == oci::MediaTypeImageLayerNonDistributableGzip)
    return layerKind::gzip;
  return layerKind::unsupported;
}

struct resolveJob {
  LayerResolver* layerResolver;
  size_t layerIx;
};

struct resolveJobResult {
  protocol::Layer resolvedLayer;
  size_t layerIx;
};

void GoPrint(std::string& out, const resolveJobResult& r, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("resolvedLayer", r.resolvedLayer).Field("layerIx", r.layerIx).End();
}

// A queue with room for every entry: Put never waits.
template <typename T>
class queue {
 public:
  void Put(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  // Next entry, or nothing once closed and drained.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace

base::Error LayerResolver::Resolve(const base::Context& ctx, Provider& provider) {
  // A size other than -1 counts as resolved, so an estimate left by a failed attempt also keeps a
  // later call from trying again.
  if (diffDesc.Size != -1) return base::Error();
  auto opened = provider.ReaderAt(ctx, blobDesc);
  if (!opened.ok()) {
    log::Errorf("Failed to resolve layer %v. Err %v", blobDesc, opened.error());
    return opened.error();
  }
  std::unique_ptr<base::ReaderAtCloser> reader = std::move(*opened);
  // Declared after reader and therefore destroyed before it, so Close runs on a live object on
  // every return path below.
  struct closer {
    base::ReaderAtCloser& r;
    ~closer() { (void)r.Close(); }
  } closeOnReturn{*reader};

  if (blobDesc.Size == -1 || blobDesc.MediaType.empty()) {
    log::Debugf("LayerResolve: update layer %v blob descriptor.", blobDesc);
    if (auto e = updateBlobDesc(ctx, *reader)) {
      log::Errorf("Failed to update blob descriptor while resolving layer %v. Err %v", blobDesc, e);
      return e;
    }
  }
  log::Debugf("LayerResolve: update layer %v diff descriptor.", blobDesc);
  if (auto e = updateDiffDesc(ctx, *reader)) {
    log::Errorf("Failed to update diff descriptor while resolving layer %v. Err %v", blobDesc, e);
    return e;
  }
  return base::Error();
}

base::Error LayerResolver::updateBlobDesc(const base::Context&, base::ReaderAtCloser& reader) {
  blobDesc.Size = reader.Size();
  if (blobDesc.Size < 10) {
    blobDesc.MediaType = oci::MediaTypeDockerSchema2Layer;
    return base::Error();
  }
  uint8_t head[10];
  base::Error err;
  size_t n = reader.ReadAt(head, 0, &err);
  // An error that comes with a full buffer is ignored, as ten bytes are enough to classify the
  // blob; EOF with fewer bytes counts as an uncompressed layer.
  if (err && n < sizeof head) {
    if (base::IsEOF(err)) {
      blobDesc.MediaType = oci::MediaTypeDockerSchema2Layer;
      return base::Error();
    }
    return err;
  }
  blobDesc.MediaType = isCompressed(std::span<const uint8_t>(head, n)) ? oci::MediaTypeDockerSchema2LayerGzip
                                                                      : oci::MediaTypeDockerSchema2Layer;
  return base::Error();
}

base::Error LayerResolver::updateDiffDesc(const base::Context&, base::ReaderAtCloser& reader) {
  diffDesc.MediaType = oci::MediaTypeDockerSchema2Layer;
  // Whatever happens below, a diff size smaller than the blob cannot be
  // right: estimate it from the blob size.
  struct adjust {
    LayerResolver& l;
    // Runs on each return, including the unsupported type and a failed trailer read, so those
    // layers get an estimate despite the error. A diff size still at -1 with a blob of 1000 bytes
    // becomes 1400. A wrapped trailer can end up here too: 5 GiB of data compressed to 2 GiB reads
    // as 1 GiB and becomes 2.8 GiB.
    ~adjust() {
      if (l.diffDesc.Size < l.blobDesc.Size) {
        log::Infof("Image layer %v diff size %d less than blob size %d. Adjust diff size.", l.blobDesc,
                   l.diffDesc.Size, l.blobDesc.Size);
        l.diffDesc.Size = static_cast<int64_t>(static_cast<double>(l.blobDesc.Size) * 1.4);
      }
    }
  } adjustOnReturn{*this};

  switch (kindOf(blobDesc.MediaType)) {
    case layerKind::uncompressed:
      diffDesc.Size = blobDesc.Size;
      return base::Error();
    case layerKind::gzip: {
      // The gzip trailer ends with the uncompressed size modulo 2^32.
      int64_t off = blobDesc.Size - 4;
      uint8_t tail[4] = {0, 0, 0, 0};
      base::Error err;
      reader.ReadAt(tail, off, &err);
      // A read that reaches the last byte of the blob may report EOF along with the data, so EOF
      // is no failure here.
      if (err && !base::IsEOF(err)) {
        log::Errorf("Failed to read image layer %v data at offset %d. Err %v", blobDesc, off, err);
        return err;
      }
      // Assembled low byte first: 00 00 10 00 gives 0x100000 = 1048576. Building it in uint32_t
      // keeps sizes of 2 GiB and more from turning negative.
      diffDesc.Size = int64_t(uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                              uint32_t(tail[3]) << 24);
      return base::Error();
    }
    case layerKind::unsupported:
      break;
  }
  return base::Wrapf(ErrUnsupportedImageFormat(), "Unsupported mediatype %v", blobDesc.MediaType);
}

std::vector<protocol::Layer> ResolveLayers(const base::Context& ctx, const std::vector<LayerResolver*>& layers,
                                           const ProviderFactory& newProvider) {
  const size_t n = layers.size();
  std::vector<protocol::Layer> out(n);
  if (n == 0) return out;

  queue<resolveJob> jobs;
  queue<resolveJobResult> results;
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min(n, kMaxLayerWorkers); ++w) {
    // The lambda captures the queues by reference, so the threads must be joined before this
    // function returns. Several of them can call newProvider at the same time, which it has to
    // allow for.
    workers.emplace_back([&] {
      while (auto job = jobs.Take()) {
        LayerResolver& l = *job->layerResolver;
        auto provider = newProvider();
        if (!provider.ok()) {
          log::Warnf("Error resolving layer %v. Err %v", l.blobDesc, provider.error());
        } else if (auto e = l.Resolve(ctx, **provider)) {
          log::Warnf("Error resolving layer %v. Err %v", l.blobDesc, e);
        }
        // Done on the failure paths too: a job without a result would leave the caller waiting in
        // Take forever, as results is never closed.
        results.Put(resolveJobResult{l.Get(), job->layerIx});
      }
    });
  }
  for (size_t i = 0; i < n; ++i) jobs.Put(resolveJob{layers[i], i});
  for (size_t i = 0; i < n; ++i) {
    auto r = results.Take();
    log::Debugf("Resolved layer result %+v", *r);
    // Results arrive in order of completion; layerIx puts each back at its resolver's place.
    out[r->layerIx] = std::move(r->resolvedLayer);
  }
  // Idle workers sleep in Take until the queue is closed, so closing has to precede the joins.
  jobs.Close();
  for (auto& t : workers) t.join();
  return out;
}

std::vector<protocol::Layer> ResolveLayers(const base::Context& ctx, const std::string& ref,
                                           const std::vector<LayerResolver*>& layers, const ResolverEx& resolver) {
  // Capturing by reference works because the inner call joins its threads before it returns.
  return ResolveLayers(ctx, layers, [&]() -> base::Result<std::shared_ptr<Provider>> {
    auto fp = GetResolversFetcherAndProvider(ctx, ref, resolver);
    if (!fp.ok()) return fp.error();
    return fp->second;
  });
}

}  // namespace korvane::content

#include "registry/layer_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "oci/manifest.h"

namespace korvane::registry {

namespace {

// gzip (1F 8B 08) or zstd (frame magic, or a skippable frame when more than
// seven bytes are at hand).
bool IsCompressed(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08) return true;
  if (b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) return true;
  if (b.size() < 8) return false;
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return (v & 0xFFFFFFF0u) == 0x184D2A50u;
}

enum class LayerKind { Uncompressed, Gzip, Unsupported };

LayerKind KindOf(const std::string& mt) {
  if (mt == oci::MediaTypeImageLayer || mt == oci::MediaTypeDockerSchema2Layer ||
      mt == oci::MediaTypeDockerSchema2LayerForeign || mt == oci::MediaTypeImageLayerNonDistributable)
    return LayerKind::Uncompressed;
  if (mt == oci::MediaTypeImageLayerGzip || mt == oci::MediaTypeDockerSchema2LayerGzip ||
      mt == oci::MediaTypeDockerSchema2LayerForeignGzip || mt == oci::MediaTypeImageLayerNonDistributableGzip)
    return LayerKind::Gzip;
  return LayerKind::Unsupported;
}

struct resolveJobResult {
  oci::Layer resolvedLayer;
  size_t layerIx;
};

}  // namespace
}  // namespace korvane::registry

template <>
struct fmt::formatter<korvane::registry::resolveJobResult> : korvane::base::StructFormatter {
  format_context::iterator format(const korvane::registry::resolveJobResult& r, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), Plus).Field("resolvedLayer", r.resolvedLayer).Field("layerIx", r.layerIx).End();
  }
};

namespace korvane::registry {
namespace {

}  // namespace

base::Error LayerResolver::Resolve(const base::Context& ctx, Provider& provider) {
  if (diffDesc.Size != -1) return base::Error();
  auto opened = provider.ReaderAt(ctx, blobDesc);
  if (!opened.ok()) {
    log::Errorf("Failed to resolve layer {}. Err {}", blobDesc, opened.error());
    return opened.error();
  }
  std::unique_ptr<base::ReaderAtCloser> reader = std::move(*opened);
  base::CloseOnExit closeOnReturn(*reader);

  if (blobDesc.Size == -1 || blobDesc.MediaType.empty()) {
    log::Debugf("LayerResolve: update layer {} blob descriptor.", blobDesc);
    if (auto e = updateBlobDesc(ctx, *reader)) {
      log::Errorf("Failed to update blob descriptor while resolving layer {}. Err {}", blobDesc, e);
      return e;
    }
  }
  log::Debugf("LayerResolve: update layer {} diff descriptor.", blobDesc);
  if (auto e = updateDiffDesc(ctx, *reader)) {
    log::Errorf("Failed to update diff descriptor while resolving layer {}. Err {}", blobDesc, e);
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
  if (err && n < sizeof head) {
    if (base::IsEOF(err)) {
      blobDesc.MediaType = oci::MediaTypeDockerSchema2Layer;
      return base::Error();
    }
    return err;
  }
  blobDesc.MediaType = IsCompressed(std::span<const uint8_t>(head, n)) ? oci::MediaTypeDockerSchema2LayerGzip
                                                                      : oci::MediaTypeDockerSchema2Layer;
  return base::Error();
}

base::Error LayerResolver::updateDiffDesc(const base::Context&, base::ReaderAtCloser& reader) {
  diffDesc.MediaType = oci::MediaTypeDockerSchema2Layer;
  // Whatever happens below, a diff size smaller than the blob cannot be
  // right: estimate it from the blob size.
  struct Adjust {
    LayerResolver& Layer;
    ~Adjust() {
      if (Layer.diffDesc.Size < Layer.blobDesc.Size) {
        log::Infof("Image layer {} diff size {} less than blob size {}. Adjust diff size.", Layer.blobDesc,
                   Layer.diffDesc.Size, Layer.blobDesc.Size);
        Layer.diffDesc.Size = static_cast<int64_t>(static_cast<double>(Layer.blobDesc.Size) * 1.4);
      }
    }
  } adjustOnReturn{*this};

  switch (KindOf(blobDesc.MediaType)) {
    case LayerKind::Uncompressed:
      diffDesc.Size = blobDesc.Size;
      return base::Error();
    case LayerKind::Gzip: {
      // The gzip trailer ends with the uncompressed size modulo 2^32.
      int64_t off = blobDesc.Size - 4;
      uint8_t tail[4] = {0, 0, 0, 0};
      base::Error err;
      reader.ReadAt(tail, off, &err);
      if (err && !base::IsEOF(err)) {
        log::Errorf("Failed to read image layer {} data at offset {}. Err {}", blobDesc, off, err);
        return err;
      }
      diffDesc.Size = int64_t(uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                              uint32_t(tail[3]) << 24);
      return base::Error();
    }
    case LayerKind::Unsupported:
      break;
  }
  return base::Wrapf(ErrUnsupportedImageFormat(), "Unsupported mediatype {}", blobDesc.MediaType);
}

// The look-ups of one resolution: at most kMaxLayerWorkers of them are
// submitted to the pool at a time, the next one as one ends, so that
// resolutions running side by side share the pool's threads in turn. Each
// look-up holds the state; once the caller has its answer or is gone
// (`closed`), look-ups that have not started yet do nothing.
struct LayerResolution::State : std::enable_shared_from_this<State> {
  base::Context Ctx;
  std::vector<LayerResolver*> Layers;
  std::shared_ptr<registry::Provider> Provider;
  base::WorkerPool* Pool = nullptr;

  std::mutex Mu;
  std::condition_variable Cv;  // a look-up ended
  size_t Next = 0;             // the next layer to submit
  size_t InFlight = 0;         // submitted and not ended
  size_t Running = 0;          // running on a thread now
  bool Closed = false;
  std::deque<size_t> Results;  // indexes of ended look-ups, in the order they ended
  std::exception_ptr Failure;  // the first exception a look-up caught

  // Submits look-ups while fewer than kMaxLayerWorkers are in flight. A
  // look-up the pool cannot take (no thread to be had at all) runs here.
  void Pump() {
    while (true) {
      size_t i;
      {
        std::lock_guard<std::mutex> g(Mu);
        if (Closed || Next >= Layers.size() || InFlight >= kMaxLayerWorkers) return;
        i = Next++;
        InFlight++;
      }
      if (!Pool->Submit([st = shared_from_this(), i] { st->Run(i, true); })) Run(i, false);
    }
  }

  // Looks layer i up; then, on a pool thread, submits the next one.
  void Run(size_t i, bool chain) {
    {
      std::lock_guard<std::mutex> g(Mu);
      if (Closed) {
        InFlight--;
        return;
      }
      Running++;
    }
    LayerResolver& l = *Layers[i];
    try {
      if (auto e = l.Resolve(Ctx, *Provider)) log::Warnf("Error resolving layer {}. Err {}", l.blobDesc, e);
    } catch (const std::exception& e) {
      Fail(l, e.what());
    } catch (...) {
      Fail(l, "unknown exception");
    }
    {
      std::lock_guard<std::mutex> g(Mu);
      Running--;
      InFlight--;
      Results.push_back(i);
    }
    Cv.notify_all();
    if (chain) Pump();
  }

  void Fail(const LayerResolver& l, const char* what) {
    log::Errorf("Resolving layer {} ended abruptly. Err {}", l.blobDesc, std::string(what));
    std::lock_guard<std::mutex> g(Mu);
    if (!Failure) Failure = std::current_exception();
  }

  // No look-up starts any more; waits for the ones that run.
  void Close() {
    std::unique_lock<std::mutex> l(Mu);
    Closed = true;
    Cv.wait(l, [&] { return Running == 0; });
  }
};

LayerResolution::LayerResolution(const base::Context& ctx, std::vector<LayerResolver*> layers,
                                 std::shared_ptr<Provider> provider, std::shared_ptr<base::WorkerPool> pool)
    : st_(std::make_shared<State>()) {
  st_->Ctx = ctx.WithCancel();
  st_->Layers = std::move(layers);
  st_->Provider = std::move(provider);
  if (!pool && !st_->Layers.empty()) {
    pool = ownPool_ = std::make_shared<base::WorkerPool>(std::min(st_->Layers.size(), kMaxLayerWorkers),
                                                         "layer-lookup", std::chrono::milliseconds(0));
  }
  st_->Pool = pool.get();
  st_->Pump();
}

LayerResolution::~LayerResolution() {
  st_->Ctx.Cancel();
  st_->Close();
}

void LayerResolution::Cancel() { st_->Ctx.Cancel(); }

std::vector<oci::Layer> LayerResolution::Wait(const std::vector<std::string>* diffDigests) {
  const size_t n = st_->Layers.size();
  std::vector<oci::Layer> out(n);
  for (size_t k = 0; k < n; ++k) {
    size_t ix;
    {
      std::unique_lock<std::mutex> l(st_->Mu);
      st_->Cv.wait(l, [&] { return !st_->Results.empty(); });
      ix = st_->Results.front();
      st_->Results.pop_front();
    }
    // The look-up is done with this layer: reading it here is safe.
    resolveJobResult r{st_->Layers[ix]->Get(), ix};
    if (diffDigests) r.resolvedLayer.Diff.Digest = (*diffDigests)[ix];
    log::Debugf("Resolved layer result {:+}", r);
    out[ix] = std::move(r.resolvedLayer);
  }
  st_->Close();
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> g(st_->Mu);
    failure = st_->Failure;
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

std::vector<oci::Layer> ResolveLayers(const base::Context& ctx, const std::vector<LayerResolver*>& layers,
                                      std::shared_ptr<Provider> provider, std::shared_ptr<base::WorkerPool> pool) {
  return LayerResolution(ctx, layers, std::move(provider), std::move(pool)).Wait();
}

}  // namespace korvane::registry

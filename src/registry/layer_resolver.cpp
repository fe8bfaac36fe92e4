#include "registry/layer_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "oci/manifest.h"

namespace korvane::registry {

namespace {

// gzip (1F 8B 08) or zstd (frame magic, or a skippable frame when more than
// seven bytes are at hand).
bool isCompressed(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 0x08) return true;
  if (b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) return true;
  if (b.size() < 8) return false;
  uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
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
  oci::Layer resolvedLayer;
  size_t layerIx;
};

}  // namespace
}  // namespace korvane::registry

template <>
struct fmt::formatter<korvane::registry::resolveJobResult> : korvane::base::StructFormatter {
  format_context::iterator format(const korvane::registry::resolveJobResult& r, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), plus).Field("resolvedLayer", r.resolvedLayer).Field("layerIx", r.layerIx).End();
  }
};

namespace korvane::registry {
namespace {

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
  if (diffDesc.Size != -1) return base::Error();
  auto opened = provider.ReaderAt(ctx, blobDesc);
  if (!opened.ok()) {
    log::Errorf("Failed to resolve layer %v. Err %v", blobDesc, opened.error());
    return opened.error();
  }
  std::unique_ptr<base::ReaderAtCloser> reader = std::move(*opened);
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
      if (err && !base::IsEOF(err)) {
        log::Errorf("Failed to read image layer %v data at offset %d. Err %v", blobDesc, off, err);
        return err;
      }
      diffDesc.Size = int64_t(uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                              uint32_t(tail[3]) << 24);
      return base::Error();
    }
    case layerKind::unsupported:
      break;
  }
  return base::Wrapf(ErrUnsupportedImageFormat(), "Unsupported mediatype %v", blobDesc.MediaType);
}

struct LayerResolution::State {
  base::Context ctx;
  std::vector<LayerResolver*> layers;
  std::shared_ptr<Provider> provider;
  queue<resolveJob> jobs;
  queue<size_t> results;  // indexes of finished layers
  std::vector<std::thread> workers;
  std::mutex mu;
  std::exception_ptr failure;  // the first exception a worker caught
  bool waited = false;

  void work() {
    while (auto job = jobs.Take()) {
      LayerResolver& l = *job->layerResolver;
      try {
        if (auto e = l.Resolve(ctx, *provider)) log::Warnf("Error resolving layer %v. Err %v", l.blobDesc, e);
      } catch (const std::exception& e) {
        fail(l, e.what());
      } catch (...) {
        fail(l, "unknown exception");
      }
      results.Put(job->layerIx);
    }
  }

  void fail(const LayerResolver& l, const char* what) {
    log::Errorf("Resolving layer %v ended abruptly. Err %s", l.blobDesc, std::string(what));
    std::lock_guard<std::mutex> g(mu);
    if (!failure) failure = std::current_exception();
  }

  void join() {
    jobs.Close();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
  }
};

LayerResolution::LayerResolution(const base::Context& ctx, std::vector<LayerResolver*> layers,
                                 std::shared_ptr<Provider> provider)
    : st_(std::make_unique<State>()) {
  st_->ctx = ctx.WithCancel();
  st_->layers = std::move(layers);
  st_->provider = std::move(provider);
  const size_t n = st_->layers.size();
  for (size_t i = 0; i < n; ++i) st_->jobs.Put(resolveJob{st_->layers[i], i});
  try {
    for (size_t w = 0; w < std::min(n, kMaxLayerWorkers); ++w) st_->workers.emplace_back([st = st_.get()] { st->work(); });
  } catch (...) {
    // No thread to be had: stop the ones that run, and fail the request.
    st_->ctx.Cancel();
    st_->join();
    throw;
  }
}

LayerResolution::~LayerResolution() {
  if (!st_->waited) st_->ctx.Cancel();
  st_->join();
}

void LayerResolution::Cancel() { st_->ctx.Cancel(); }

std::vector<oci::Layer> LayerResolution::Wait(const std::vector<std::string>* diffDigests) {
  const size_t n = st_->layers.size();
  std::vector<oci::Layer> out(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t ix = *st_->results.Take();
    // The worker is done with this layer: reading it here is safe.
    resolveJobResult r{st_->layers[ix]->Get(), ix};
    if (diffDigests) r.resolvedLayer.Diff.Digest = (*diffDigests)[ix];
    log::Debugf("Resolved layer result %+v", r);
    out[ix] = std::move(r.resolvedLayer);
  }
  st_->waited = true;
  st_->join();
  if (st_->failure) std::rethrow_exception(st_->failure);
  return out;
}

std::vector<oci::Layer> ResolveLayers(const base::Context& ctx, const std::vector<LayerResolver*>& layers,
                                           std::shared_ptr<Provider> provider) {
  return LayerResolution(ctx, layers, std::move(provider)).Wait();
}

}  // namespace korvane::registry

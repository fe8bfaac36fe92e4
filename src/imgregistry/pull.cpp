#include <malloc.h>

#include <functional>
#include <future>
#include <optional>

#include "base/log.h"
#include "imgregistry/impl.h"
#include "imgregistry/manager.h"
#include "imgregistry/pull.h"
#include "oci/digest.h"
#include "remotes/resolver.h"
#include "snapshots/store.h"

namespace korvane::imgregistry {

namespace {

// Gives the memory of a finished pull back to the system: the blob buffers
// of its threads would otherwise stay with their malloc arenas.
struct TrimOnExit {
  ~TrimOnExit() { ::malloc_trim(0); }
};

// Schema 2 layers in order, each unpacked while the commit of the one below
// it (the flush of the file system before its record) runs on another
// thread. At most one commit runs at a time and commits keep the layers'
// order. chain collects the layers that are there when it returns.
base::Error applyLayersSchemaV2(const base::Context& ctx, const std::vector<protocol::Layer>& layers,
                                snapshots::Store& store, const std::shared_ptr<content::Provider>& provider,
                                std::vector<std::string>& chain,
                                const std::function<void(const protocol::Layer&)>& starting,
                                const std::function<base::Error(const protocol::Layer&, const base::Error&)>& failed) {
  // The layer unpacked last, waiting for (or in) its commit.
  std::optional<preparedLayer> waiting;
  const protocol::Layer* waitingLayer = nullptr;
  std::future<base::Error> committing;

  // Ends the waiting layer's commit (starting it when it is not running).
  // On failure the waiting snapshot is removed, after child (a snapshot
  // prepared on it) when there is one.
  auto settle = [&](const preparedLayer* child) -> base::Error {
    if (!waiting) return base::Error();
    base::Error err = committing.valid() ? committing.get() : commitLayerSchemaV2(ctx, *waiting, store);
    if (!err) {
      chain.push_back(waitingLayer->Diff.Digest);
    } else {
      if (child) discardExtraction(ctx, store, child->key, err);
      discardExtraction(ctx, store, waiting->key, err);
    }
    waiting.reset();
    return err;
  };

  for (const auto& layer : layers) {
    starting(layer);
    std::vector<std::string> below = chain;
    if (waiting) below.push_back(waitingLayer->Diff.Digest);
    auto prep = prepareLayerSchemaV2(ctx, layer, below, waiting ? waiting->key : oci::ChainID(chain),
                                     waiting.has_value(), store);
    if (!prep) {
      const protocol::Layer* w = waitingLayer;
      if (base::Error cerr = settle(nullptr)) return failed(*w, cerr);
      return failed(layer, prep.error());
    }
    if (!*prep) {  // there already
      const protocol::Layer* w = waitingLayer;
      if (base::Error cerr = settle(nullptr)) return failed(*w, cerr);
      chain.push_back(layer.Diff.Digest);
      continue;
    }
    if (waiting) {
      committing = std::async(std::launch::async, [&ctx, &store, w = *waiting] { return commitLayerSchemaV2(ctx, w, store); });
    }
    base::Error xerr = extractLayerSchemaV2(ctx, layer, **prep, store, provider);
    const protocol::Layer* w = waitingLayer;
    if (base::Error cerr = settle(xerr ? nullptr : &**prep)) {
      if (xerr) (void)failed(layer, xerr);
      return failed(*w, cerr);
    }
    if (xerr) return failed(layer, xerr);
    waiting = std::move(*prep);
    waitingLayer = &layer;
  }
  const protocol::Layer* w = waitingLayer;
  if (base::Error cerr = settle(nullptr)) return failed(*w, cerr);
  return base::Error();
}

}  // namespace

base::Error ClientImpl::PullImageLayers(const base::Context& ctx, const std::string& targetPath,
                                        const std::vector<protocol::Layer>& layers) {
  TrimOnExit trim;
  if (!resolver) return base::New("registry client has no resolver");
  auto resolved = resolver->Resolve(ctx, image);
  if (!resolved) {
    const auto& err = resolved.error();
    log::Errorf("Failed to resolve image %s. Err %v", image, err);
    if (base::Is(base::RootCause(err), remotes::ErrNotFound())) return content::ErrImageNotFound();
    return err;
  }
  const oci::Descriptor& desc = resolved->second;

  auto fp = content::GetResolversFetcherAndProvider(ctx, image, *resolver);
  if (!fp) {
    log::Errorf("Failed to get image %s provider. Err %v", image, fp.error());
    return fp.error();
  }
  std::shared_ptr<content::Provider> provider = fp->second;

  auto opened = snapshots::Store::Open(targetPath);
  if (!opened) {
    log::Errorf("Failed to create new snapshotter for path %s. Err %v", targetPath, opened.error());
    return opened.error();
  }
  std::unique_ptr<snapshots::Store> store = std::move(*opened);

  // The manager follows what the registry says now, not the request's layers.
  const bool schemaV1 = dynamic_cast<schemaV1ImageMgr*>(newImageMgr(desc.MediaType).get()) != nullptr;

  std::vector<std::string> chain;
  chain.reserve(layers.size());
  auto failed = [&](const protocol::Layer& layer, const base::Error& err) {
    log::Errorf("Failed to apply image %s layer %v. Err %v", image, layer, err);
    (void)store->Close();
    return err;
  };
  if (schemaV1) {
    for (const auto& layer : layers) {
      log::Infof("Apply image %s layer %v on disk path %s", image, layer, targetPath);
      auto applied = applyLayerSchemaV1(ctx, layer, chain, *store, provider);
      if (!applied) return failed(layer, applied.error());
      chain.push_back(layer.Diff.Digest);
    }
  } else if (base::Error err = applyLayersSchemaV2(ctx, layers, *store, provider, chain, [&](const protocol::Layer& l) {
               log::Infof("Apply image %s layer %v on disk path %s", image, l, targetPath);
             }, failed)) {
    return err;
  }

  base::Error err = saveMountInfoToDisk(ctx, image, oci::ChainID(chain), targetPath, *store);
  if (base::Error cerr = store->Close(); cerr && !err) err = cerr;
  return err;
}

}  // namespace korvane::imgregistry

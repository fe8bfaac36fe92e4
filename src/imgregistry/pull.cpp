#include <malloc.h>

#include "base/log.h"
#include "base/url.h"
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

}  // namespace

base::Error ClientImpl::PullImageLayers(const base::Context& ctx, const std::string& targetPath,
                                        const std::vector<protocol::Layer>& layers) {
  TrimOnExit trim;
  if (!resolver) return base::New("registry client has no resolver");
  const std::string shown = base::RedactReference(image);  // as log lines show it
  auto resolved = resolver->Resolve(ctx, image);
  if (!resolved) {
    const auto& err = resolved.error();
    log::Errorf("Failed to resolve image %s. Err %v", shown, err);
    if (base::Is(base::RootCause(err), remotes::ErrNotFound())) return content::ErrImageNotFound();
    return err;
  }
  const oci::Descriptor& desc = resolved->second;

  auto fp = content::GetResolversFetcherAndProvider(ctx, image, *resolver);
  if (!fp) {
    log::Errorf("Failed to get image %s provider. Err %v", shown, fp.error());
    return fp.error();
  }
  std::shared_ptr<content::Provider> provider = fp->second;

  // Active "extract-" snapshots found when the store opens belong to no
  // running pull (the store is held exclusively while a pull runs): they are
  // what a killed pull left behind, and can hold up to a layer's worth of
  // files (or every free inode of the disk). The store removes them as it
  // opens, before it needs room of its own.
  snapshots::OpenOptions storeOpts;
  storeOpts.removeActivePrefix = "extract-";
  auto opened = snapshots::Store::Open(targetPath, storeOpts);
  if (!opened) {
    log::Errorf("Failed to create new snapshotter for path %s. Err %v", targetPath, opened.error());
    return opened.error();
  }
  std::unique_ptr<snapshots::Store> store = std::move(*opened);

  // The manager follows what the registry says now, not the request's layers.
  const bool schemaV1 = dynamic_cast<schemaV1ImageMgr*>(newImageMgr(desc.MediaType).get()) != nullptr;

  // An image too deep for the kernel's mount options is refused before any
  // layer is fetched.
  if (base::Error err = checkMountableDepth(*store, layers.size(), mountsActiveSnapshots(schemaV1))) {
    log::Errorf("Failed to pull image %s layers on disk path %s. Err %v", shown, targetPath, err);
    (void)store->Close();
    return err;
  }

  std::vector<std::string> chain;
  chain.reserve(layers.size());
  for (const auto& layer : layers) {
    log::Infof("Apply image %s layer %v on disk path %s", shown, layer, targetPath);
    auto applied = schemaV1 ? applyLayerSchemaV1(ctx, layer, chain, *store, provider)
                            : applyLayerSchemaV2(ctx, layer, chain, *store, provider);
    if (!applied) {
      log::Errorf("Failed to apply image %s layer %v. Err %v", shown, layer, applied.error());
      (void)store->Close();
      return applied.error();
    }
    chain.push_back(layer.Diff.Digest);
  }

  base::Error err = saveMountInfoToDisk(ctx, image, oci::ChainID(chain), targetPath, *store);
  if (base::Error cerr = store->Close(); cerr && !err) err = cerr;
  return err;
}

}  // namespace korvane::imgregistry

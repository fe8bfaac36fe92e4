#include <algorithm>

#include "base/io.h"
#include "base/log.h"
#include "image/manager.h"
#include "oci/digest.h"
#include "registry/resolver.h"

namespace korvane::image {

base::Result<oci::Manifest> schemaV2ImageMgr::getImageManifest(const base::Context& ctx, const oci::Descriptor& desc,
                                                               const oci::PlatformMatcher& selector,
                                                               const registry::FetcherEx& fetcher,
                                                               registry::Provider& provider) {
  // Manifests and indexes up to the manifest limit, anything else (the
  // configuration of an entry without platform) up to the configuration's.
  auto fetch = [&](const oci::Descriptor& d) {
    const bool manifest = d.MediaType == oci::MediaTypeImageManifest || d.MediaType == oci::MediaTypeImageIndex ||
                          d.MediaType == oci::MediaTypeDockerSchema2Manifest ||
                          d.MediaType == oci::MediaTypeDockerSchema2ManifestList;
    return registry::ReadDocument(ctx, provider, d, manifest ? registry::kMaxManifestSize : registry::kMaxConfigSize);
  };
  auto m = oci::FindManifest(fetch, desc, selector, registry::ErrNotFound());
  if (m.ok()) return m;
  if (!base::IsNotFound(m.error())) return m.error();

  // Nothing for our platform below the root (or a root we cannot walk): ask
  // the registry for the reference's single-platform manifest.
  auto data = fetcher.ManifestData(ctx, {oci::MediaTypeDockerSchema2Manifest, oci::MediaTypeImageManifest});
  if (!data.ok()) return data.error();
  // Asked for by digest, the answer must be that content.
  if (std::string digest = fetcher.imageRef().Digest(); !digest.empty()) {
    oci::Descriptor byRef;
    byRef.Digest = digest;
    byRef.Size = -1;
    if (auto e = registry::VerifyDocument(byRef, *data)) return e;
  }
  return oci::ParseManifest(*data);
}

base::Result<ResolvedImage> schemaV2ImageMgr::getImageInfo(const base::Context& ctx,
                                                                         const std::string& name,
                                                                         const registry::FetcherEx& fetcher,
                                                                         std::shared_ptr<registry::Provider> provider,
                                                                         const oci::Descriptor& desc,
                                                                         const oci::PlatformMatcher& selector) {

  auto manifest = getImageManifest(ctx, desc, selector, fetcher, *provider);
  if (!manifest.ok()) {
    log::Errorf("Image {} manifest desc {:+} fetch failed. Err {}", name, desc, manifest.error());
    return manifest.error();
  }
  // The layers' trailers are read while the configuration is: they need only
  // the manifest. Their diff digests come from the configuration at the end.
  std::vector<registry::LayerResolver> layers;
  layers.reserve(manifest->Layers.size());
  for (const auto& blob : manifest->Layers) {
    oci::Descriptor diff;
    diff.MediaType = oci::MediaTypeDockerSchema2Layer;
    diff.Size = -1;
    layers.emplace_back(blob, std::move(diff));
  }
  std::vector<registry::LayerResolver*> resolvers;
  for (auto& l : layers) resolvers.push_back(&l);
  registry::LayerResolution resolution(ctx, resolvers, provider, LayerLookups);

  auto configData = registry::ReadDocument(ctx, *provider, manifest->Config, registry::kMaxConfigSize);
  if (!configData.ok()) return configData.error();
  auto imageConfig = oci::ParseImage(*configData);
  if (!imageConfig.ok()) {
    return base::Wrap(registry::ErrUnsupportedImageFormat(),
                      base::Sprintf("Image config data could not be unmarshalled. Err {}", imageConfig.error()));
  }
  if (manifest->Layers.size() != imageConfig->RootFS.DiffIDs.size())
    return base::Wrap(registry::ErrUnsupportedImageFormat(), "Mismatched number of image diffs and blobs.");

  ResolvedImage out;
  out.ID = manifest->Config.Digest;
  out.Config = imageConfig->Config;
  out.Layers = resolution.Wait(&imageConfig->RootFS.DiffIDs);
  return out;
}

}  // namespace korvane::image

/*
 * Resolves the client's image reference to a descriptor and reads the image's layers, ID and
 * config through the manager that fits its manifest schema. ResolveImage drives the sequence:
 * resolver, then fetcher and provider, then manager, each step returning early on failure. Layers
 * are selected for the fixed linux/amd64 platform, whatever the host is.
 */
#include "base/log.h"
#include "base/url.h"
#include "image/impl.h"
#include "image/manager.h"
#include "registry/resolver.h"

namespace korvane::image {

const oci::Platform imageRootfsPlatform{"amd64", "linux", "", {}, ""};

std::shared_ptr<const oci::PlatformMatcher> NewPlatformSelector() { return oci::Only(imageRootfsPlatform); }

std::unique_ptr<imageMgr> NewImageMgr(const std::string& mediaType) {
  if (oci::IsSchema1(mediaType))
    return std::make_unique<schemaV1ImageMgr>();
  return std::make_unique<schemaV2ImageMgr>();
}

base::Result<ResolvedImage> ClientImpl::ResolveImage(const base::Context& ctx) {
  if (!resolver) return base::New("registry client has no resolver");
  auto resolved = resolver->Resolve(ctx, image);
  if (!resolved.ok()) {
    const auto& err = resolved.error();
    log::Errorf("Failed to resolve image {}. Err {}", base::RedactReference(image), err);
    // Only a not-found at the root of the error chain becomes ErrImageNotFound; other errors reach
    // the caller unchanged.
    if (base::Is(base::RootCause(err), registry::ErrNotFound())) return registry::ErrImageNotFound();
    return err;
  }
  const auto& [name, desc] = *resolved;
  log::Debugf("Get info for image {}. mediatype {}, manifest {}", name, desc.MediaType, desc);

  // One fetcher and provider serve every request of this resolve.
  auto fp = registry::GetResolversFetcherAndProvider(ctx, name, *resolver);
  if (!fp.ok()) return fp.error();
  auto mgr = NewImageMgr(desc.MediaType);
  // Set before getImageInfo, so that the lookup runs with the client's shared setting.
  mgr->LayerLookups = deps.LayerLookups;
  auto selector = NewPlatformSelector();
  auto info = mgr->getImageInfo(ctx, name, *fp->first, fp->second, desc, *selector);
  if (!info.ok()) return info.error();
  log::Infof("Image {} info {:+}", name, *info);

  return std::move(*info);
}

}  // namespace korvane::image

auto fmt::formatter<korvane::image::ResolvedImage>::format(const korvane::image::ResolvedImage& r,
                                                           format_context& ctx) const -> format_context::iterator {
  // Plus is passed on so that the nested fields print in the same detailed style.
  return korvane::base::Struct(ctx.out(), Plus).Field("Layers", r.Layers).Field("ID", r.ID).Field("Config", r.Config).End();
}

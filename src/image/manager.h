// Image managers: how an image's manifest and configuration are read, one
// manager per manifest schema, and the pieces they share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "image/client.h"
#include "registry/content.h"
#include "registry/layer_resolver.h"
#include "oci/descriptor.h"
#include "oci/manifest.h"
#include "oci/platform.h"

namespace korvane::image {

// The platform images are resolved and pulled for: linux/amd64.
extern const oci::Platform imageRootfsPlatform;

// Accepts linux/amd64 and, ranked below it, linux/386.
std::shared_ptr<const oci::PlatformMatcher> NewPlatformSelector();

class imageMgr {
 public:
  virtual ~imageMgr() = default;
  // Where the layers are looked up (null: on threads of each resolve's own).
  std::shared_ptr<base::WorkerPool> LayerLookups;
  // Reads the image behind desc with the request's one fetcher and provider.
  virtual base::Result<ResolvedImage> getImageInfo(const base::Context& ctx, const std::string& name,
                                                                 const registry::FetcherEx& fetcher,
                                                                 std::shared_ptr<registry::Provider> provider,
                                                                 const oci::Descriptor& desc,
                                                                 const oci::PlatformMatcher& selector) = 0;
};

// Docker schema 1 (signed or plain): no configuration blob; the image ID is
// computed from the history.
class schemaV1ImageMgr : public imageMgr {
 public:
  base::Result<ResolvedImage> getImageInfo(const base::Context& ctx, const std::string& name,
                                                         const registry::FetcherEx& fetcher,
                                                         std::shared_ptr<registry::Provider> provider,
                                                         const oci::Descriptor& desc,
                                                         const oci::PlatformMatcher& selector) override;
  // "sha256:" + hex SHA-256 of the record's indented JSON.
  static base::Result<std::string> getImageID(const oci::Image& image);
};

// Docker schema 2 and OCI manifests, and indexes leading to them.
class schemaV2ImageMgr : public imageMgr {
 public:
  base::Result<ResolvedImage> getImageInfo(const base::Context& ctx, const std::string& name,
                                                         const registry::FetcherEx& fetcher,
                                                         std::shared_ptr<registry::Provider> provider,
                                                         const oci::Descriptor& desc,
                                                         const oci::PlatformMatcher& selector) override;
  static base::Result<oci::Manifest> getImageManifest(const base::Context& ctx, const oci::Descriptor& desc,
                                                      const oci::PlatformMatcher& selector,
                                                      const registry::FetcherEx& fetcher,
                                                      registry::Provider& provider);
};

// The manager for a root descriptor's media type.
std::unique_ptr<imageMgr> NewImageMgr(const std::string& mediaType);

// What a schema 1 manifest yields before any layer is looked up.
struct SchemaV1Image {
  std::vector<registry::LayerResolver> Layers;  // kept entries, oldest first
  oci::Image Record;                           // for the image ID
  oci::ImageConfig Config;                     // from the newest entry
};
base::Result<SchemaV1Image> DecodeSchemaV1(const std::string& name, const std::string& data,
                                           const oci::PlatformMatcher& selector);

// Writes the image record as schema 1 image IDs are computed over.
std::string SchemaV1ImageJSON(const oci::Image& image);

}  // namespace korvane::image

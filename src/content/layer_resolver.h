// Completes the blob and diff descriptors of an image's layers: blob size and
// media type when unknown, diff size from the blob size or the gzip trailer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "content/content.h"
#include "oci/descriptor.h"
#include "protocol/records.h"

namespace korvane::content {

class LayerResolver {
 public:
  LayerResolver(oci::Descriptor blobDesc, oci::Descriptor diffDesc)
      : blobDesc(std::move(blobDesc)), diffDesc(std::move(diffDesc)) {}

  // Fills in what is missing; nothing to do when the diff size is known.
  base::Error Resolve(const base::Context& ctx, Provider& provider);
  protocol::Layer Get() const { return protocol::Layer{diffDesc, blobDesc}; }

  base::Error updateBlobDesc(const base::Context& ctx, base::ReaderAtCloser& reader);
  base::Error updateDiffDesc(const base::Context& ctx, base::ReaderAtCloser& reader);

  oci::Descriptor blobDesc;  // size -1 or empty media type: incomplete
  oci::Descriptor diffDesc;  // size -1: unresolved
};

// At most this many layers are looked up at the same time.
inline constexpr size_t kMaxLayerWorkers = 6;

// One Layer per resolver, same order; never fails: a layer that cannot be
// resolved is logged and keeps the descriptors it has.
std::vector<protocol::Layer> ResolveLayers(const base::Context& ctx, const std::string& ref,
                                           const std::vector<LayerResolver*>& layers, const ResolverEx& resolver);

// The same with the per-job provider coming from newProvider (called once per
// layer, from the worker threads).
using ProviderFactory = std::function<base::Result<std::shared_ptr<Provider>>()>;
std::vector<protocol::Layer> ResolveLayers(const base::Context& ctx, const std::vector<LayerResolver*>& layers,
                                           const ProviderFactory& newProvider);

}  // namespace korvane::content

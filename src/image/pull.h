// The pull side of the image registry client: layer appliers, the pull of
// an image's layers (unpacked side by side, committed in chain order), the
// mount-info file, and the process-wide random source of extraction keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layer/entry_writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/limiter.h"
#include "registry/content.h"
#include "image/client.h"
#include "mount/mount.h"
#include "oci/descriptor.h"

namespace korvane::snapshots {
class Store;
}

namespace korvane::image {

// Where a layer is unpacked.
struct ApplyTarget {
  // Straight into this directory (a snapshot's content directory, the upper
  // directory of its overlay), with overlay whiteouts and without looking at
  // the layers below: AppliedLayer::Fixups says what the pull settles
  // against them when it stacks the snapshot.
  std::string UpperDir;
  // Otherwise these mount records are mounted on a temporary directory and
  // the layer is unpacked into what they show (inside a user namespace,
  // where overlay whiteouts cannot be made).
  std::vector<mount::Mount> Mounts;
  // How the blob is fetched (the layer's place among the requests to the
  // registry).
  registry::StreamOptions Fetch;
};

struct AppliedLayer {
  // Schema 2: {"application/vnd.oci.image.layer.v1.tar", diff ID, decoded
  // size}. Schema 1: empty.
  oci::Descriptor Diff;
  layer::LayerFixups Fixups;
};

// Unpacks a layer blob into an active snapshot.
class DiffApplier {
 public:
  virtual ~DiffApplier() = default;
  virtual base::Result<AppliedLayer> Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                           const ApplyTarget& target) = 0;
};

// The applier of schema 1 layers: the blob, decompressed by its content, is
// unpacked like any other layer (no media type decides the decoding). A
// schema 1 layer has no diff ID, so the blob's own digest is checked
// instead (sha256, sha384 or sha512 of the bytes read; a digest that cannot
// be computed refuses the layer).
class v1FSDiffApplier : public DiffApplier {
 public:
  explicit v1FSDiffApplier(std::shared_ptr<registry::Provider> provider) : provider(std::move(provider)) {}
  base::Result<AppliedLayer> Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                   const ApplyTarget& target) override;

  std::shared_ptr<registry::Provider> provider;
};

// Whether the layers of a pull are applied through temporary mounts of
// their active snapshots' records (inside a user namespace) rather than
// written straight into their content directories.
bool MountsActiveSnapshots();

// Refuses, before anything is fetched, an image of that many layers whose
// records on the store could never be mounted whole: the view of its top
// layer (and, when mountsActive, the active snapshot of its top layer) would
// need more than mount::kMaxMountData bytes of mount options even with the
// shortest snapshot ids. The error wraps ErrUnsupportedImageFormat.
base::Error CheckMountableDepth(const snapshots::Store& store, size_t layers, bool mountsActive);

// Pulls the layers (base first) onto the store with appliers made by
// newApplier (the client's for the image's schema): a layer whose chain ID is
// committed already is skipped; the others are unpacked, each into an
// active snapshot of its own, side by side (schema 2 outside a user
// namespace) or one after the other, and committed strictly in chain order.
// Logs each layer's start and a failure as PullImageLayers does (with image
// as given: redacted by the caller); on failure the layers committed below
// stay and no active snapshot of the pull is left. With layersApplied, each
// layer is unpacked under one of its permits.
base::Error PullLayers(const base::Context& ctx, const std::string& image, const std::string& targetPath,
                       const std::vector<oci::Layer>& layers, bool schemaV1, snapshots::Store& store,
                       std::shared_ptr<registry::Provider> provider, const DiffApplierFactory& newApplier,
                       base::Limiter* layersApplied = nullptr);

// Takes a view of chainID, removes it again and writes its mount records as
// compact JSON to targetPath/<chainID> (mode 0444), flushed to the disk.
// Records the kernel could not take whole are never written: that is an
// error wrapping ErrUnsupportedImageFormat.
base::Error saveMountInfoToDisk(const base::Context& ctx, const std::string& image, const std::string& chainID,
                                const std::string& targetPath, snapshots::Store& store);

// Compact JSON array of mount records (Type, Source, Target, Options).
std::string MountsJSON(const std::vector<mount::Mount>& mounts);

}  // namespace korvane::image

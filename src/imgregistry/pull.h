// The pull side of the image registry client: layer appliers, the
// layer-apply routines of the two manifest schemas, the mount-info file, and
// the process-wide random source of extraction keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "content/content.h"
#include "mount/mount.h"
#include "oci/descriptor.h"
#include "protocol/records.h"

namespace korvane::snapshots {
class Store;
}

namespace korvane::imgregistry {

// What apply options may change (none are passed by this program).
struct ApplyConfig {};
using ApplyOpt = std::function<base::Error(const base::Context&, const oci::Descriptor&, ApplyConfig&)>;

// Unpacks a layer blob onto the mount records of an active snapshot.
class DiffApplier {
 public:
  virtual ~DiffApplier() = default;
  virtual base::Result<oci::Descriptor> Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                              const std::vector<mount::Mount>& mounts,
                                              const std::vector<ApplyOpt>& opts) = 0;
};

using DiffApplierFactory = std::function<std::shared_ptr<DiffApplier>(std::shared_ptr<content::Provider>)>;

// Replaceable factories of the layer appliers; the pull always calls through
// them. Schema 1 images: newV1FSDiffApplier. All others: newFSDiffApplier.
extern DiffApplierFactory defaultV1DiffApplier;
extern DiffApplierFactory defaultV2DiffApplier;

// A sequential reader over a random-access blob reader.
class contentReader : public base::Reader {
 public:
  explicit contentReader(base::ReaderAt& reader) : reader(reader) {}
  size_t Read(std::span<uint8_t> buf, base::Error* err) override;

  base::ReaderAt& reader;
  int64_t off = 0;
};

// The applier of schema 1 layers: the blob (decompressed by its content) is
// unpacked into a temporary mount of the records, without whiteout
// conversion. A schema 1 layer has no diff ID, so the blob's own digest is
// checked instead (sha256, sha384 or sha512 of the bytes read; a digest that
// cannot be computed refuses the layer).
class v1FSDiffApplier : public DiffApplier {
 public:
  explicit v1FSDiffApplier(std::shared_ptr<content::Provider> provider) : provider(std::move(provider)) {}
  // The descriptor answered is always empty.
  base::Result<oci::Descriptor> Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                      const std::vector<mount::Mount>& mounts,
                                      const std::vector<ApplyOpt>& opts) override;

  std::shared_ptr<content::Provider> provider;
};
std::shared_ptr<DiffApplier> newV1FSDiffApplier(std::shared_ptr<content::Provider> provider);

// The file-system layer applier of all other images: decoding by media type,
// diff ID computed on the decoded stream while it is applied; written
// straight into an overlay upper directory when the records are one overlay
// record (outside a user namespace), else into a temporary mount. Answers
// {"application/vnd.oci.image.layer.v1.tar", diff ID, decoded size}.
std::shared_ptr<DiffApplier> newFSDiffApplier(std::shared_ptr<content::Provider> provider);

// The layer-apply routines of the two managers: (applied, error). applied is
// true only when this call unpacked and committed the layer.
base::Result<bool> applyLayerSchemaV1(const base::Context& ctx, const protocol::Layer& layer,
                                      const std::vector<std::string>& chain, snapshots::Store& store,
                                      std::shared_ptr<content::Provider> provider);
base::Result<bool> applyLayerSchemaV2(const base::Context& ctx, const protocol::Layer& layer,
                                      const std::vector<std::string>& chain, snapshots::Store& store,
                                      std::shared_ptr<content::Provider> provider);

// Whether the layers of a pull are applied through temporary mounts of
// their active snapshots' records (schema 1 layers, or any layer inside a
// user namespace) rather than written straight into an upper directory.
bool mountsActiveSnapshots(bool schemaV1);

// Refuses, before anything is fetched, an image of that many layers whose
// records on the store could never be mounted whole: the view of its top
// layer (and, when mountsActive, the active snapshot of its top layer) would
// need more than mount::kMaxMountData bytes of mount options even with the
// shortest snapshot ids. The error wraps ErrUnsupportedImageFormat.
base::Error checkMountableDepth(const snapshots::Store& store, size_t layers, bool mountsActive);

// Takes a view of chainID, removes it again and writes its mount records as
// compact JSON to targetPath/<chainID> (mode 0444), flushed to the disk.
// Records the kernel could not take whole are never written: that is an
// error wrapping ErrUnsupportedImageFormat.
base::Error saveMountInfoToDisk(const base::Context& ctx, const std::string& image, const std::string& chainID,
                                const std::string& targetPath, snapshots::Store& store);

// Compact JSON array of mount records (Type, Source, Target, Options).
std::string mountsJSON(const std::vector<mount::Mount>& mounts);

// The process-wide random source (seeded with the start time), drawn from
// under one lock: a non-negative 63-bit integer.
int64_t rngInt63();

}  // namespace korvane::imgregistry

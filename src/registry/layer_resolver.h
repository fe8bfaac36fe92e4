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
#include "base/pool.h"
#include "registry/content.h"
#include "oci/descriptor.h"

namespace korvane::registry {

class LayerResolver {
 public:
  LayerResolver(oci::Descriptor blobDesc, oci::Descriptor diffDesc)
      : blobDesc(std::move(blobDesc)), diffDesc(std::move(diffDesc)) {}

  // Fills in what is missing; nothing to do when the diff size is known.
  base::Error Resolve(const base::Context& ctx, Provider& provider);
  oci::Layer Get() const { return oci::Layer{diffDesc, blobDesc}; }

  base::Error updateBlobDesc(const base::Context& ctx, base::ReaderAtCloser& reader);
  base::Error updateDiffDesc(const base::Context& ctx, base::ReaderAtCloser& reader);

  oci::Descriptor blobDesc;  // size -1 or empty media type: incomplete
  oci::Descriptor diffDesc;  // size -1: unresolved
};

// At most this many layers of one image are looked up at the same time:
// enough that the trailers of a typical image are all read in one round
// trip, beside the configuration.
inline constexpr size_t kMaxLayerWorkers = 16;

// The look-up of an image's layers, from construction until Wait, all through
// the one provider of the request, up to kMaxLayerWorkers layers at a time.
// The look-ups run on pool, which the process shares between its resolves
// (so that its threads are bounded however many resolves run), in the order
// they were submitted; without a pool, on kMaxLayerWorkers threads of this
// look-up's own. The layers must stay valid and must not be touched until
// Wait returns. A look-up never lets an exception out of its thread: the
// first one is raised again by Wait in the caller's thread (a bad layer fails
// its request, never the process).
class LayerResolution {
 public:
  LayerResolution(const base::Context& ctx, std::vector<LayerResolver*> layers, std::shared_ptr<Provider> provider,
                  std::shared_ptr<base::WorkerPool> pool = nullptr);
  // Cancels what still runs, waits for the look-ups that run, and drops the
  // ones that have not started.
  ~LayerResolution();
  LayerResolution(const LayerResolution&) = delete;
  LayerResolution& operator=(const LayerResolution&) = delete;

  // Ends the look-ups early (their requests are cancelled).
  void Cancel();
  // One Layer per resolver, same order; never fails: a layer that cannot be
  // resolved is logged and keeps the descriptors it has. diffDigests, when
  // given (one per layer), become the layers' Diff digests.
  std::vector<oci::Layer> Wait(const std::vector<std::string>* diffDigests = nullptr);

 private:
  struct State;
  std::shared_ptr<State> st_;
  // The threads of a look-up made without a pool (declared last: joined first).
  std::shared_ptr<base::WorkerPool> ownPool_;
};

// Starts a LayerResolution and waits for it.
std::vector<oci::Layer> ResolveLayers(const base::Context& ctx, const std::vector<LayerResolver*>& layers,
                                      std::shared_ptr<Provider> provider,
                                      std::shared_ptr<base::WorkerPool> pool = nullptr);

}  // namespace korvane::registry

// Blobs streamed for a pull: the connections one pull may hold, and large
// blobs fetched as ranged parts on several of them at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "oci/descriptor.h"
#include "httpc/client.h"

namespace korvane::registry {

// The registry connections of one pull: n slots, handed out lowest priority
// value first (first come, first served among equals).
class FetchSlots {
 public:
  explicit FetchSlots(int n);
  // Waits for a slot; false once ctx is done.
  bool Acquire(const base::Context& ctx, int64_t priority);
  void Release();
  int Free() const;
  int Waiting() const;

 private:
  mutable std::mutex mu_;
  // Waits also wake when the waiter's context is done (its stop token).
  std::condition_variable_any cv_;
  int free_;
  uint64_t seq_ = 0;
  std::set<std::pair<int64_t, uint64_t>> waiting_;
};

// How a blob is streamed.
struct StreamOptions {
  // The pull's connections; null: one stream, no bound.
  std::shared_ptr<FetchSlots> slots;
  // Lower values get connections first (a pull gives its base layer 0).
  int64_t priority = 0;
};

// Whether a blob is large enough, and plain enough (no URLs of its own), to
// be fetched in ranged parts.
bool UsesRangedParts(const oci::Descriptor& desc);

// The blob (its size known) read in order from ranged GETs of 8 MiB parts,
// up to four at a time, each holding a slot of opts.slots (which must be
// set) from the moment it is requested until it is read.
//
// openRange(ctx, offset, end) sends one GET of [offset, end) and answers its
// response with the body open (206 for exactly that range, or 200 with the
// whole blob from a registry without range support).
using RangeOpener = std::function<base::Result<std::unique_ptr<httpc::Response>>(const base::Context& ctx,
                                                                                 int64_t offset, int64_t end)>;
base::Result<std::unique_ptr<base::ReadCloser>> NewRangedStream(const base::Context& ctx, RangeOpener openRange,
                                                                const oci::Descriptor& desc,
                                                                const StreamOptions& opts);

// open() under one slot of opts.slots, held until the stream is closed (no
// slots: just open()).
base::Result<std::unique_ptr<base::ReadCloser>> HoldSlot(
    const base::Context& ctx, const StreamOptions& opts,
    const std::function<base::Result<std::unique_ptr<base::ReadCloser>>()>& open);

}  // namespace korvane::registry

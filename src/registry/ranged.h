// Large blobs of a pull, fetched as ranged parts on several connections at
// once and read in order, and the memory that parts fetched ahead of their
// readers may take.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpc/client.h"
#include "oci/descriptor.h"
#include "registry/resolver.h"
#include "registry/scheduler.h"

namespace korvane::registry {

// Memory for ranged parts fetched ahead of their readers, shared by every
// blob of the process: a part ahead holds its whole range until its reader
// gets there, and is only requested once its bytes are free here.
class ReadAheadBudget {
 public:
  explicit ReadAheadBudget(int64_t bytes) : free_(bytes) {}
  // The process's: kReadAheadBytes.
  static std::shared_ptr<ReadAheadBudget> Process();
  static constexpr int64_t kReadAheadBytes = 32 << 20;

  // A part that asks for budget. The functions are called under the
  // budget's lock whenever bytes are given back or Poke is called: keep them
  // to atomic operations.
  struct Claim {
    registry::Order Order;  // lower goes first
    int64_t Bytes;   // its whole range
    // It has become the part its reader needs next, or its stream stops:
    // no budget is needed any more.
    std::function<bool()> Unneeded;
    // Its reader waits for bytes (asked, not consumed)...
    std::function<bool()> Wanted;
    // ...and is told that a part went ahead for it.
    std::function<void()> Granted;
  };
  // Grants the claim its bytes once it is the first claim, in order, that
  // its reader wants and that fits in what is free (a claim larger than the
  // whole budget fits once nothing else is taken): returns them. Returns 0
  // once the claim is unneeded, -1 once stop is requested.
  int64_t Take(std::stop_token stop, const Claim& claim);
  void Give(int64_t n);
  // Something unneeded() or wanted() reads has changed.
  void Poke();
  int64_t Free() const;

 private:
  // With mu_ held: whether c may have its bytes.
  bool Fits(const Claim& c) const { return c.Bytes <= free_ || (taken_ == 0 && free_ > 0); }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_;
  int64_t taken_ = 0;
  uint64_t gen_ = 0;
  uint64_t seq_ = 0;
  std::set<std::tuple<Order, uint64_t, const Claim*>> claims_;
};

// How a blob is streamed.
struct StreamOptions {
  // Where its requests queue for a connection (the part is filled in per
  // part).
  registry::Order Order;
  // The size of the next ranged part (the host's, HostScheduler::PartSize);
  // empty: kDefaultPartSize.
  std::function<int64_t()> PartSize;
  // Null: ReadAheadBudget::Process().
  std::shared_ptr<ReadAheadBudget> Budget;
};

inline constexpr int64_t kDefaultPartSize = 4 << 20;

// Whether a blob is large enough (two parts at least) and plain enough (no
// URLs of its own) to be fetched in ranged parts.
bool UsesRangedParts(const oci::Descriptor& desc, int64_t partSize);

// The blob (its size known) read in order from ranged GETs, each part
// requested in its place in opts.Order. The part the reader needs next is
// always requested; parts beyond it are requested while the reader waits for
// bytes and the budget has room for their whole range (their transfers may
// then take it all before they are read), at most kMaxHostConnections at
// once.
//
// openRange(ctx, offset, end, fetchOptions) sends one GET of [offset, end)
// and answers its response with the body open (206 for exactly that range,
// or 200 with the whole blob from a registry without range support).
using RangeOpener = std::function<base::Result<std::unique_ptr<httpc::Response>>(
    const base::Context& ctx, int64_t offset, int64_t end, const FetchOptions& fo)>;
base::Result<std::unique_ptr<base::ReadCloser>> NewRangedStream(const base::Context& ctx, RangeOpener openRange,
                                                                const oci::Descriptor& desc,
                                                                const StreamOptions& opts);

}  // namespace korvane::registry

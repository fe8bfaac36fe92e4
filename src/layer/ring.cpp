/*
 * Passes one producer's chunks to several consumers by sequence number: committed_ counts what the
 * producer has handed out, each consumer's Next what it has taken, and a chunk's slot is its
 * number modulo the slot count. The producer alternates Acquire and Commit, then calls Finish; a
 * consumer calls Next until the span is empty, or leaves with Detach.
 */
#include "layer/ring.h"

namespace korvane::layer {

ChunkRing::ChunkRing(size_t slots, size_t slotSize, int consumers)
    : slotSize_(slotSize), slots_(slots), sizes_(slots, 0), consumers_(consumers) {}

// Chunk seq may be filled when every attached consumer is done with the chunk
// that used its slot before (seq - slots).
bool ChunkRing::FreeLocked(uint64_t seq) const {
  for (const auto& c : consumers_) {
    if (!c.Attached) continue;
    // A held chunk, Next - 1, is still in use: with 4 slots, Next 3 and Holding set, released is
    // 2, so chunk 5 may be filled but chunk 6 must wait.
    const uint64_t released = c.Holding ? c.Next - 1 : c.Next;
    if (seq >= released + slots_.size()) return false;
  }
  return true;
}

std::span<uint8_t> ChunkRing::Acquire() {
  std::unique_lock lk(mu_);
  producerCv_.wait(lk, [&] { return abortErr_ || FreeLocked(committed_); });
  if (abortErr_) return {};
  auto& slot = slots_[committed_ % slots_.size()];
  if (slot.empty()) slot.resize(slotSize_);  // allocated on first use
  return slot;
}

void ChunkRing::Commit(size_t n) {
  {
    std::lock_guard lk(mu_);
    sizes_[committed_ % slots_.size()] = n;
    ++committed_;
  }
  consumerCv_.notify_all();
}

void ChunkRing::Finish(base::Error err) {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    producerErr_ = std::move(err);
  }
  consumerCv_.notify_all();
}

std::span<const uint8_t> ChunkRing::Next(int ci, base::Error* err) {
  *err = base::Error();
  std::unique_lock lk(mu_);
  Consumer& c = consumers_[ci];
  if (c.Holding) {
    c.Holding = false;
    producerCv_.notify_one();
  }
  consumerCv_.wait(lk, [&] { return abortErr_ || c.Next < committed_ || finished_; });
  if (abortErr_) {
    *err = abortErr_;
    return {};
  }
  // Tested before the end of the stream, so chunks committed before Finish are still delivered and
  // producerErr_ comes after the last of them.
  if (c.Next < committed_) {
    const size_t i = c.Next % slots_.size();
    ++c.Next;
    c.Holding = true;
    return std::span<const uint8_t>(slots_[i].data(), sizes_[i]);
  }
  *err = producerErr_;
  return {};
}

void ChunkRing::Detach(int ci) {
  {
    std::lock_guard lk(mu_);
    consumers_[ci].Attached = false;
    consumers_[ci].Holding = false;
  }
  producerCv_.notify_one();
}

void ChunkRing::Abort(const base::Error& err) {
  {
    std::lock_guard lk(mu_);
    // The first abort's error is kept.
    if (!abortErr_) abortErr_ = err;
  }
  producerCv_.notify_all();
  consumerCv_.notify_all();
}

}  // namespace korvane::layer

// A bounded ring of fixed-size buffers between one producer thread and one or
// more consumer threads, each of which sees every chunk. A chunk is reused
// only when every attached consumer has released it, so memory stays at
// slots x slotSize whatever the stream's length. Consumers read the chunk in
// place (no copy); a consumer keeps its current chunk until its next call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"

namespace korvane::layer {

class ChunkRing {
 public:
  ChunkRing(size_t slots, size_t slotSize, int consumers);
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  // Producer: waits for a free chunk to fill; an empty span once aborted.
  std::span<uint8_t> Acquire();
  // Producer: hands n (> 0) bytes of the acquired chunk to the consumers.
  void Commit(size_t n);
  // Producer: the end of the stream; err is the producer's failure, if any.
  void Finish(base::Error err = base::Error());

  // Consumer c: releases its previous chunk and waits for the next one.
  // Returns the chunk; an empty span with no error at the end of the stream;
  // an error when the producer failed or the ring was aborted.
  std::span<const uint8_t> Next(int c, base::Error* err);
  // Consumer c reads no more; the producer stops waiting for it.
  void Detach(int c);

  // Wakes everyone; Acquire returns nothing and Next returns err from now on.
  void Abort(const base::Error& err);

 private:
  bool FreeLocked(uint64_t seq) const;

  const size_t slotSize_;
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<size_t> sizes_;

  std::mutex mu_;
  std::condition_variable producerCv_, consumerCv_;
  uint64_t committed_ = 0;  // chunks handed out so far
  struct Consumer {
    uint64_t Next = 0;      // sequence number of the next chunk to read
    bool Holding = false;   // holds chunk Next-1
    bool Attached = true;
  };
  std::vector<Consumer> consumers_;
  bool finished_ = false;
  base::Error producerErr_;
  base::Error abortErr_;
};

}  // namespace korvane::layer

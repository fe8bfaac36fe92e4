// Streaming decoders behind the decompressor and the apply pipeline: input
// bytes in, decoded bytes out, with no buffer of their own beyond the
// library's state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "layer/archive.h"

namespace korvane::layer {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from *in into *out and advances both past what was consumed and
  // produced. Stops when the input is used up, the output is full or no
  // progress is possible without more input. Corrupt data, trailing garbage
  // after the last gzip member / zstd frame: an error.
  virtual base::Error Decode(std::span<const uint8_t>* in, std::span<uint8_t>* out) = 0;
  // True when the compressed stream may end here: between gzip members or
  // zstd frames, with every decoded byte handed out.
  virtual bool Complete() const = 0;
};

// A decoder for gzip or zstd (nullptr for Uncompressed).
std::unique_ptr<Decoder> NewDecoder(Compression c);

// The error of a compressed stream that ended before its end.
base::Error TruncatedStream(Compression c);

}  // namespace korvane::layer

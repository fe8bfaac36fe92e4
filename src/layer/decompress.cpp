// Compression detection by magic.
#include <array>
#include <cstring>
#include <vector>

#include "layer/archive.h"
#include "layer/decoder.h"

namespace korvane::layer {

// The size checks come before the indexing, so an empty or short head falls through to
// Uncompressed: 1F 8B alone is not yet gzip. Pass at least four bytes when the stream has them.
Compression DetectCompression(std::span<const uint8_t> head) {
  if (head.size() >= 3 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 0x08) return Compression::Gzip;
  if (head.size() >= 4) {
    if (head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) return Compression::Zstd;
    // Skippable frames: magic 0x184D2A50..0x184D2A5F, little-endian.
    if ((head[0] & 0xf0) == 0x50 && head[1] == 0x2a && head[2] == 0x4d && head[3] == 0x18) {
      // The mask ignores the low nibble: 5E 2A 4D 18 matches, 60 2A 4D 18 does not.
      return Compression::Zstd;
    }
  }
  return Compression::Uncompressed;
}

std::string_view CompressionName(Compression c) {
  switch (c) {
    case Compression::Gzip:
      return "gzip";
    case Compression::Zstd:
      return "zstd";
    case Compression::Uncompressed:
      break;
  }
  // Also reached by a value outside the enum, so the result is never empty.
  return "uncompressed";
}

}  // namespace korvane::layer

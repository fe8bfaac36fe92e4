// Layer blobs: compression detection, the gzip/zstd decompressors, the media
// types of layers and the one-pass layer apply (fetch -> inflate -> SHA-256 ->
// tar entries written under a root that nothing in the archive can leave).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "layer/entry_writer.h"
#include "base/io.h"

namespace korvane::layer {

// What the bytes of a blob are, found from its first bytes: gzip (1F 8B 08),
// zstd (frame magic 28 B5 2F FD or a skippable-frame magic 0x184D2A5?),
// anything else uncompressed.
enum class Compression { Uncompressed, Gzip, Zstd };
Compression DetectCompression(std::span<const uint8_t> head);
// "gzip", "zstd" or "uncompressed".
std::string_view CompressionName(Compression c);

// How a schema 2 layer's media type says to decode it: Detect = by the content
// (gzip, zstd or plain, see DetectCompression), None = not at all.
enum class Decoding { None, Detect };
// Unknown media type: ErrNoProcessor() ("no processor for media-type").
base::Result<Decoding> DecodingForMediaType(std::string_view mediaType);
const base::Error& ErrNoProcessor();

struct ApplyOptions {
  // Overlay conversion: deletions become 0:0 character devices, opaque
  // directories get trusted.overlay.opaque=y (the layer is written straight
  // into an overlay upper directory, without looking at the layers below;
  // ApplyResult::Fixups says what is left to settle against them).
  bool OverlayWhiteouts = false;
  // Called about every 10 s of a long apply with the bytes so far (may be empty).
  std::function<void(int64_t compressedBytes, int64_t decodedBytes)> Progress;
  // Flush the file system under root (syncfs) every this many decoded bytes
  // while the layer is written, on a thread of its own: the writeback then
  // runs beside the apply instead of all at once in the flush before a
  // commit. 0: never. This only starts the flushes early; it promises no
  // durability of its own.
  int64_t FlushEvery = 0;
};

struct ApplyResult {
  std::string DiffID;           // "sha256:" + SHA-256 of the decoded (tar) stream, read to its end
  int64_t DecodedBytes = 0;     // size of the decoded stream
  int64_t CompressedBytes = 0;  // bytes read from src
  layer::Compression Compression = layer::Compression::Uncompressed;  // what the content was
  LayerFixups Fixups;  // for SettleLayer (settle.h)
};

// The one-pass layer apply: src -> (decoding) -> SHA-256 of the decoded stream
// -> tar entries written under root (a directory that exists). Reads the
// decoded stream to its end (the rest after the end-of-archive marker counts
// toward the digest). Fetch, inflate, hash and entry writing overlap on
// separate threads with bounded buffers (a few MiB in all); the threads are
// joined before it returns. Honours ctx cancellation (noticed between reads of
// src). Nothing is ever written outside root, whatever the archive holds.
// A tar stream may end right after its last entry without the marker (as
// the tar tools take it). Errors: a tar cut inside a header or an entry, a
// corrupt/trailing-garbage compressed stream, an entry that cannot be
// written (the errno kept in the chain, so ENOSPC is recognisable).
base::Result<ApplyResult> ApplyLayer(const base::Context& ctx, base::Reader& src, Decoding decoding,
                                     const std::string& root, const ApplyOptions& opts);

}  // namespace korvane::layer

// Reading a tar stream with libarchive (ustar, pax, GNU long names and links,
// sparse files, xattrs) into the entry writer.
#pragma once

#include <cstdint>
#include <span>

#include "layer/entry_writer.h"
#include "base/error.h"

namespace korvane::layer {

// Chunks of the decoded stream, handed out in place: a chunk stays valid
// until the next call. An empty chunk with no error is the end.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::span<const uint8_t> Next(base::Error* err) = 0;
};

// Writes every entry of the tar stream with w, up to the end-of-archive
// marker. A stream that ends before the marker or inside an entry, or a
// damaged header, is an error; so is any error of src (returned as is).
// Nothing after the marker is read.
base::Error ApplyTar(ChunkSource& src, EntryWriter& w);

}  // namespace korvane::layer

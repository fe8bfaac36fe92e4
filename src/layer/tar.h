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
// marker, or up to the end of the stream when that comes right after an
// entry (after its data and padding), as the tar tools take it. A stream that
// ends inside a header or inside an entry, a damaged header or bytes after
// the last entry that are neither a header nor a marker are errors; so is any
// error of src (returned as is). Nothing after the marker is read.
base::Error ApplyTar(ChunkSource& src, EntryWriter& w);

}  // namespace korvane::layer

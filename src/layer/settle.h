// Settling a layer that was written straight into an overlay upper
// directory against the layers below it, once those are in place.
//
// A layer unpacked on its own (at the same time as the layers below it)
// cannot know what they hold; the entry writer records what depends on them
// (LayerFixups) and this decides it when the layer is stacked:
//
//   1. a whiteout for a name that nothing below shows is removed (it would
//      show as a broken entry, or as a device node at the bottom);
//   2. an opaque mark on a directory that nothing below has is removed;
//   3. a directory the layer only implied takes mode, owner, extended
//      attributes and times of the directory the layers below show there;
//      one that nothing below has and that stayed empty is removed (it held
//      only whiteouts that went in step 1);
//   4. a root without an entry of its own takes those of the root below.
//
// What the layers below "show" follows overlayfs: the nearest layer that has
// the name decides, a whiteout or a non-directory hides every deeper layer,
// and an opaque directory hides what deeper layers have below it.
// Directories that lose an entry in steps 1 and 3 keep their times. Paths
// are resolved inside the upper directory (RESOLVE_IN_ROOT); a path that
// leads through a symlink of the layer is left as it is.
#pragma once

#include <string>
#include <vector>

#include "layer/entry_writer.h"
#include "base/error.h"

namespace korvane::layer {

// lowers: the content directories of the layers below, the nearest first
// (empty for a base layer).
base::Error SettleLayer(const std::string& upper, const std::vector<std::string>& lowers, const LayerFixups& fixups);

}  // namespace korvane::layer

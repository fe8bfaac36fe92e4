/*
 * Refuses image resolution: ResolveImage returns a fixed error without using its context.
 */
#include "imgregistry/impl.h"

namespace korvane::imgregistry {

base::Result<protocol::ResolvedImageData> ClientImpl::ResolveImage(const base::Context&) {
  return base::New("image resolution is not supported by this build");
}

}  // namespace korvane::imgregistry

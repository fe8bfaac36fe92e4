#include "imgregistry/impl.h"

namespace korvane::imgregistry {

base::Error ClientImpl::PullImageLayers(const base::Context&, const std::string&, const std::vector<protocol::Layer>&) {
  return base::New("image pull is not supported by this build");
}

}  // namespace korvane::imgregistry

// The registry client implementation shared by resolution and pull.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "registry/content.h"
#include "image/client.h"

namespace korvane::image {

// Carries what resolution and pull both need. The fields are const, so the operations can only
// read them, and a client cannot be reassigned to another image.
class ClientImpl : public Client {
 public:
  ClientImpl(std::string image, std::shared_ptr<registry::ResolverEx> resolver, Deps deps)
      : image(std::move(image)), resolver(std::move(resolver)), deps(std::move(deps)) {}

  base::Error PullImageLayers(const base::Context& ctx, const std::string& targetPath,
                              const std::vector<oci::Layer>& layers) override;  // pull.cpp
  base::Result<ResolvedImage> ResolveImage(const base::Context& ctx) override;  // resolve.cpp

  const std::string image;
  const std::shared_ptr<registry::ResolverEx> resolver;
  // A copy, but its LayerLookups and LayersApplied pointers still refer to the shared objects.
  const Deps deps;
};

}  // namespace korvane::image

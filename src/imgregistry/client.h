// The image registry client of one request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/records.h"

namespace korvane::imgregistry {

class Client {
 public:
  virtual ~Client() = default;
  // Unpacks the layers onto targetPath and writes the mount-info file.
  virtual base::Error PullImageLayers(const base::Context& ctx, const std::string& targetPath,
                                      const std::vector<protocol::Layer>& layers) = 0;
  virtual base::Result<protocol::ResolvedImageData> ResolveImage(const base::Context& ctx) = 0;
};

using ClientFactory =
    std::function<std::shared_ptr<Client>(const protocol::TransportConfig& transport, const std::string& image)>;

// Replaceable factory; handlers always call through it, so tests of the
// handlers put a factory of substitute clients in its place. Never fails.
extern ClientFactory NewClient;
std::shared_ptr<Client> newDefaultClient(const protocol::TransportConfig& transport, const std::string& image);

// How long a registry may stay silent before its request fails as a network
// error: no response headers this long after a request went out, or no body
// byte this long while a body is read (a slow but moving download never
// fails). 60 seconds; tests shorten it.
extern std::chrono::milliseconds registryStallTimeout;

// Code and message of the error answer for a resolve or pull failure.
std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err);

// Registry host of an image reference (with its port, if any).
base::Result<std::string> GetHostNameFromImageRef(const std::string& ref);

}  // namespace korvane::imgregistry

// The image registry client of one request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/limiter.h"
#include "base/pool.h"
#include "oci/descriptor.h"

namespace korvane::registry {
class Provider;
}

namespace korvane::image {

// Proxy settings of registry connections, read as HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY are; CGI refuses to send a plain-HTTP request through
// HTTPProxy.
struct ProxySettings {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;
};

// How the registry of one request is reached.
struct RegistryAccess {
  std::string UserName;  // empty: anonymous access
  std::string Password;
  bool PlainHTTP = false;
  bool InsecureSkipVerify = false;
  std::string RootCAs;  // PEM certificates trusted besides the system's
  std::optional<ProxySettings> Proxy;  // none: direct connections
};

// What a resolve finds: the image's layers in application order, its ID and
// its runtime configuration.
struct ResolvedImage {
  std::vector<oci::Layer> Layers;
  std::string ID;
  oci::ImageConfig Config;
};

class DiffApplier;
// Makes the applier that unpacks layer blobs read through a content provider.
using DiffApplierFactory = std::function<std::shared_ptr<DiffApplier>(std::shared_ptr<registry::Provider>)>;
// The applier of schema 1 layers (v1FSDiffApplier, pull.h).
std::shared_ptr<DiffApplier> newV1FSDiffApplier(std::shared_ptr<registry::Provider> provider);
// The file-system layer applier of all other images: decoding by media type,
// diff ID computed on the decoded stream while it is applied.
std::shared_ptr<DiffApplier> NewFSDiffApplier(std::shared_ptr<registry::Provider> provider);

// What the registry clients are made with; the defaults are the service's.
struct Deps {
  // Makes the applier of schema 1 layers.
  DiffApplierFactory defaultV1DiffApplier = newV1FSDiffApplier;
  // Makes the applier of all other layers.
  DiffApplierFactory defaultV2DiffApplier = NewFSDiffApplier;
  // How long a registry may stay silent before its request fails as a
  // network error: no response headers this long after a request went out,
  // or no body byte this long while a body is read (a slow but moving
  // download never fails).
  std::chrono::milliseconds RegistryStallTimeout = std::chrono::seconds(60);
  // Process-wide bounds, shared by every client the service makes (null:
  // each operation bounds only itself). The threads that look up the layers
  // of resolves (their blob trailers), whatever the number of resolves:
  std::shared_ptr<base::WorkerPool> LayerLookups;
  // Layers being unpacked at the same time, across all pulls: the pulls
  // that began first get them first, lowest layer first.
  std::shared_ptr<base::Limiter> LayersApplied;
};

// The service's values of the process-wide bounds: layer look-ups on at most
// this many threads, and at most this many layers unpacked at once (each
// takes a few MiB of buffers and five threads; on two cores more than four
// gain nothing).
inline constexpr size_t kLayerLookupThreads = 16;
inline constexpr size_t kLayersAppliedAtOnce = 4;
// Replaces values of the bounds from "name=value,..." (layerLookups,
// layersApplied; each at least 1). Unknown names and bad numbers are errors;
// the counts are then unchanged.
base::Error ParseLimits(std::string_view text, size_t& layerLookups, size_t& layersApplied);

class Client {
 public:
  virtual ~Client() = default;
  // Unpacks the layers onto targetPath and writes the mount-info file.
  virtual base::Error PullImageLayers(const base::Context& ctx, const std::string& targetPath,
                                      const std::vector<oci::Layer>& layers) = 0;
  virtual base::Result<ResolvedImage> ResolveImage(const base::Context& ctx) = 0;
};

// Makes the client of one request from its transport settings and image
// reference. Never fails: a bad reference or registry shows only in the
// client's operations. The handlers get theirs (NewClient) at start-up.
using ClientFactory =
    std::function<std::shared_ptr<Client>(const RegistryAccess& transport, const std::string& image)>;

// The standard registry client over libcurl, made with deps.
std::shared_ptr<Client> newDefaultClient(const RegistryAccess& transport, const std::string& image,
                                         const Deps& deps);

// Registry host of an image reference (with its port, if any).
base::Result<std::string> GetHostNameFromImageRef(const std::string& ref);

}  // namespace korvane::image

// {Layers:[...] ID:... Config:{...}} (resolve.cpp).
KORVANE_STRUCT_FORMATTER(korvane::image::ResolvedImage);

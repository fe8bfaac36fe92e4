#include "app/wiring.h"

#include <cstdlib>

#include "base/log.h"
#include "api/router.h"
#include "net/dhcp4/client.h"
#include "net/link/iface.h"

namespace korvane::app {

namespace {

// The process-wide bounds of image work, shared by every registry client:
// the service's values, or those of KORVANE_IMAGE_LIMITS ("layerLookups=N,
// layersApplied=N"; a malformed value is logged and ignored).
void ImageLimits(image::Deps& deps) {
  size_t lookups = image::kLayerLookupThreads, applied = image::kLayersAppliedAtOnce;
  if (const char* v = std::getenv("KORVANE_IMAGE_LIMITS")) {
    if (auto err = image::ParseLimits(v, lookups, applied)) log::Errorf("Ignoring KORVANE_IMAGE_LIMITS. Err {}", err);
  }
  deps.LayerLookups = std::make_shared<base::WorkerPool>(lookups, "layer-lookup");
  deps.LayersApplied = std::make_shared<base::Limiter>(applied);
}

// Registry clients that unpack layers with the file-system appliers, under
// the process-wide bounds.
image::Deps ImageDeps() {
  image::Deps deps{
      .defaultV1DiffApplier = image::newV1FSDiffApplier,
      .defaultV2DiffApplier = image::NewFSDiffApplier,
      .RegistryStallTimeout = image::Deps().RegistryStallTimeout,
      .LayerLookups = nullptr,
      .LayersApplied = nullptr,
  };
  ImageLimits(deps);
  return deps;
}

}  // namespace

ServiceParts::ServiceParts(Seams seams)
    : seams_(std::move(seams)),
      garps_(net::link::GarpSleep),
      network_(net::Deps{
          .NewIface = [this](const std::string& ifName) { return net::link::NewDefaultIface(ifName, garps_); },
          .DoTraceroute = seams_.DoTraceroute ? seams_.DoTraceroute : net::doDefaultTraceroute,
          .DHCP = {.NewDHCPClient = net::dhcp4::Client::New, .LeaseClock = &net::dhcp4::SystemClock()},
      }),
      imageDeps_(ImageDeps()),
      disks_(disk::Deps{.OpImpl = std::make_shared<disk::defaultOpImpl>()}),
      services_{
          .NewClient = seams_.NewClient ? seams_.NewClient
                                        : [this](const image::RegistryAccess& transport, const std::string& ref) {
                                            return image::newDefaultClient(transport, ref, imageDeps_);
                                          },
          .Disks = disks_,
          .Net = network_,
      } {}

api::Handler ServiceParts::Handler() const { return api::SetupHTTPHandlers(services_); }

}  // namespace korvane::app

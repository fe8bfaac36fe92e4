/*
 * Serves the HTTP requests that resolve and pull images, mount and unmount disks, and set up or
 * shut down the network. A handler with input decodes the body first and answers with an
 * invalid-argument error if that fails, before anything is changed. It then calls the module that
 * does the work, whose ProtocolError turns a failure into the code and message sent back. Success
 * is answered with the encoded result or with a bare 200. The handlers do the work before they
 * answer, so the caller learns the outcome from the response.
 */
#include "server/handlers.h"

#include <cstdlib>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "disk/disk.h"
#include "imgregistry/client.h"
#include "net/net.h"

namespace korvane::server {

using protocol::ErrorType;

// Reading and decoding failures get different messages but reach the caller the same way. On an
// error out must not be used, as decoding may have stopped partway.
template <typename T>
base::Error processHTTPRequestData(const Request& r, T& out) {
  auto body = r.ReadBody();
  if (!body.ok()) return base::Wrap(body.error(), "Can't read HTTP request body.");
  if (auto err = protocol::Decode(*body, out)) return base::Wrap(err, "Invalid HTTP request data.");
  return base::Error();
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here; a new request type used elsewhere needs a line of its own.
template base::Error processHTTPRequestData(const Request&, protocol::ImageResolveSpec&);
template base::Error processHTTPRequestData(const Request&, protocol::ImagePullSpec&);
template base::Error processHTTPRequestData(const Request&, std::vector<protocol::DiskMountInfo>&);
template base::Error processHTTPRequestData(const Request&, std::vector<std::string>&);
template base::Error processHTTPRequestData(const Request&, protocol::NetConfigSpec&);

void writeHTTPErrorResponse(ResponseWriter& w, ErrorType type, const std::string& msg, int status) {
  WriteError(w, protocol::EncodeError(type, msg) + "\n", status);
}

void writeHTTPResponseData(ResponseWriter& w, const std::string& encoded) {
  if (auto err = w.Write(encoded)) {
    log::Errorf("Failed to write response data. Err %v", err);
    writeHTTPErrorResponse(w, protocol::ErrorTypeUnknown, "", 500);
  }
}

// Only errors classed as network errors lead to a traceroute; for others the route to the registry
// would tell nothing.
bool isNetDebugRequired(ErrorType type) { return type == protocol::ErrorTypeNetwork; }

void doNetDebug(const std::string& image) {
  const char* v = std::getenv("DEBUG_TRACEROUTE");
  // Only the exact text "false" turns the traceroute off; an unset variable, "0" or "FALSE" leaves
  // it on.
  if (v != nullptr && std::string(v) == "false") return;
  auto host = imgregistry::GetHostNameFromImageRef(image);
  // The diagnosis is an extra, so a failure here is only logged and the client still gets the
  // original error.
  if (!host.ok()) {
    log::Errorf("Failed to get hostname from image ref %s. Err %v", image, host.error());
    return;
  }
  net::LogTraceroute(*host);
}

void ResolveImageHandler(ResponseWriter& w, const Request& r) {
  protocol::ImageResolveSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument, err.Text());
    return;
  }
  log::Infof("Received request to resolve image %s", spec.Image);
  auto client = imgregistry::NewClient(spec, spec.Image);
  // The background context isn't tied to the HTTP request, so this handler passes on no
  // cancellation or deadline from it.
  auto result = client->ResolveImage(base::Context::Background());
  if (!result.ok()) {
    log::Errorf("Failed to resolve image %s. Err %v", spec.Image, result.error());
    auto [code, msg] = imgregistry::ProtocolError(result.error());
    // Runs before the error is written, so the client's answer waits until doNetDebug has
    // returned.
    if (isNetDebugRequired(code)) doNetDebug(spec.Image);
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully resolved image %s", spec.Image);
  writeHTTPResponseData(w, protocol::Encode(*result));
}

// The layers go to spec.TargetPath and nothing about them is sent back: success is the status
// alone. This handler removes nothing from the target path after a failed pull.
void PullImageLayersHandler(ResponseWriter& w, const Request& r) {
  protocol::ImagePullSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Image pull request failed. Err %v", err));
    return;
  }
  log::Infof("Received request to pull image %s layers.", spec.Image);
  auto client = imgregistry::NewClient(spec, spec.Image);
  if (auto err = client->PullImageLayers(base::Context::Background(), spec.TargetPath, spec.Layers)) {
    log::Errorf("Failed to pull image %s. Err %v", spec.Image, err);
    auto [code, msg] = imgregistry::ProtocolError(err);
    if (isNetDebugRequired(code)) doNetDebug(spec.Image);
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully pulled image %s layers.", spec.Image);
  w.WriteHeader(200);
}

void DisksMountHandler(ResponseWriter& w, const Request& r) {
  std::vector<protocol::DiskMountInfo> disks;
  if (auto err = processHTTPRequestData(r, disks)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Disks mount request failed. Err %v", err));
    return;
  }
  log::Infof("Received request to mount disks. Request %+v", disks);
  // Disks are handled in the order of the request, and the first failure ends it. If the second of
  // three fails, the first has been mounted and isn't undone here, the third isn't tried, and the
  // answer carries the second one's error. An empty list succeeds.
  for (const auto& d : disks) {
    if (auto err = disk::FormatAndMount(d)) {
      log::Errorf("Failed to format/mount disk %v. Err %v", d, err);
      auto [code, msg] = disk::ProtocolError(err);
      writeHTTPErrorResponse(w, code, msg);
      return;
    }
  }
  log::Infof("Successfully mounted disks.");
  w.WriteHeader(200);
}

void DisksUnmountHandler(ResponseWriter& w, const Request& r) {
  std::vector<std::string> paths;
  if (auto err = processHTTPRequestData(r, paths)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Disks unmount request failed. Err %v", err));
    return;
  }
  log::Infof("Received request to unmount disks. Request %+v", paths);
  // Paths are unmounted in the order given, so nested mounts have to be listed innermost first. A
  // failure leaves the earlier paths unmounted and the later ones untouched.
  for (const auto& p : paths) {
    if (auto err = disk::Unmount(p)) {
      log::Errorf("Failed to unmount directory %s. Err %v", p, err);
      auto [code, msg] = disk::ProtocolError(err);
      writeHTTPErrorResponse(w, code, msg);
      return;
    }
  }
  log::Infof("Successfully unmounted disks.");
  w.WriteHeader(200);
}

void NetConfigureHandler(ResponseWriter& w, const Request& r) {
  protocol::NetConfigSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("network configure request failed. Err %v", err));
    return;
  }
  log::Infof("Received request to configure network. Config: %+v", spec);
  auto result = net::ApplyNetConfig(spec.DNSServers, spec.DNSSearchDomains, spec.IfaceMapping);
  if (!result.ok()) {
    log::Errorf("Failed to apply network configuration. Err %v", result.error());
    auto [code, msg] = net::ProtocolError(result.error());
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  // Reached only after ApplyNetConfig has succeeded, so a configuration that failed to apply is
  // not passed on. It gets the requested values, while the client is sent the result of
  // ApplyNetConfig.
  net::SetSysNetConfig(spec.DNSServers, spec.DNSSearchDomains, spec.IfaceMapping);
  log::Infof("Successfully configured network.");
  writeHTTPResponseData(w, protocol::Encode(*result));
}

// The request is left unnamed because its body isn't read; whatever a client sends along has no
// effect.
void NetShutdownHandler(ResponseWriter& w, const Request&) {
  log::Infof("Received request to shutdown network.");
  if (auto err = net::ShutdownNet()) {
    log::Errorf("Failed to shutdown network. Err %v", err);
    auto [code, msg] = net::ProtocolError(err);
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully shutdown network.");
  w.WriteHeader(200);
}

}  // namespace korvane::server

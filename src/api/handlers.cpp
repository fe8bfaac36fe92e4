#include "api/handlers.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/url.h"
#include "disk/disk.h"
#include "image/client.h"
#include "net/net.h"
#include "api/convert.h"
#include "api/protocol_error.h"

namespace korvane::api {

using protocol::ErrorType;

namespace {

// Outside input printed into a log line (a record, an image reference, an
// error that quotes them) is cut to this many bytes, with a marker.
constexpr size_t kMaxLoggedValue = 16 * 1024;

std::string clipForLog(std::string s) {
  if (s.size() <= kMaxLoggedValue) return s;
  size_t cut = kMaxLoggedValue;
  // Do not split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  size_t dropped = s.size() - cut;
  s.resize(cut);
  s += "...(" + std::to_string(dropped) + " more bytes not logged)";
  return s;
}

// An image reference as its log lines show it: clipped, and without the
// password of any user information it holds.
std::string loggedImage(const std::string& image) { return clipForLog(base::RedactReference(image)); }

// A value as format (one field) prints it, clipped.
template <typename T>
std::string logged(base::FormatString<T> format, const T& v) {
  return clipForLog(base::Sprintf(format, v));
}

// 413 for a body past the server's limit, 400 for every other bad body.
int requestErrorStatus(const base::Error& err) { return base::Is(err, ErrBodyTooLarge()) ? 413 : 400; }

}  // namespace

template <typename T>
base::Error processHTTPRequestData(const Request& r, T& out) {
  auto body = r.ReadBody();
  if (!body.ok()) return base::Wrap(body.error(), "Can't read HTTP request body.");
  if (auto err = protocol::Decode(*body, out)) return base::Wrap(err, "Invalid HTTP request data.");
  return base::Error();
}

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
    log::Errorf("Failed to write response data. Err {}", err);
    writeHTTPErrorResponse(w, protocol::ErrorTypeUnknown, "", 500);
  }
}

bool isNetDebugRequired(ErrorType type) { return type == protocol::ErrorTypeNetwork; }

void doNetDebug(const net::Network& network, const std::string& image) {
  const char* v = std::getenv("DEBUG_TRACEROUTE");
  if (v != nullptr && std::string(v) == "false") return;
  auto host = image::GetHostNameFromImageRef(image);
  if (!host.ok()) {
    log::Errorf("Failed to get hostname from image ref {}. Err {}", loggedImage(image), logged("{}", host.error()));
    return;
  }
  network.LogTraceroute(*host);
}

void ResolveImageHandler(const Services& s, ResponseWriter& w, const Request& r) {
  protocol::ImageResolveSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument, err.Text(), requestErrorStatus(err));
    return;
  }
  log::Infof("Received request to resolve image {}", loggedImage(spec.Image));
  auto client = s.NewClient(RegistryAccessOf(spec), spec.Image);
  auto result = client->ResolveImage(r.ctx);
  if (!result.ok()) {
    log::Errorf("Failed to resolve image {}. Err {}", loggedImage(spec.Image), logged("{}", result.error()));
    auto [code, msg] = ProtocolError(Service::Image, result.error());
    if (isNetDebugRequired(code)) doNetDebug(s.Net, spec.Image);
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully resolved image {}", loggedImage(spec.Image));
  writeHTTPResponseData(w, protocol::Encode(ResolvedImageDataOf(std::move(*result))));
}

void PullImageLayersHandler(const Services& s, ResponseWriter& w, const Request& r) {
  protocol::ImagePullSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Image pull request failed. Err {}", err), requestErrorStatus(err));
    return;
  }
  log::Infof("Received request to pull image {} layers.", loggedImage(spec.Image));
  auto client = s.NewClient(RegistryAccessOf(spec), spec.Image);
  if (auto err = client->PullImageLayers(r.ctx, spec.TargetPath, spec.Layers)) {
    log::Errorf("Failed to pull image {}. Err {}", loggedImage(spec.Image), logged("{}", err));
    auto [code, msg] = ProtocolError(Service::Image, err);
    if (isNetDebugRequired(code)) doNetDebug(s.Net, spec.Image);
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully pulled image {} layers.", loggedImage(spec.Image));
  w.WriteHeader(200);
}

void DisksMountHandler(const Services& s, ResponseWriter& w, const Request& r) {
  std::vector<protocol::DiskMountInfo> request;
  if (auto err = processHTTPRequestData(r, request)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Disks mount request failed. Err {}", err), requestErrorStatus(err));
    return;
  }
  const std::vector<disk::MountRequest> disks = MountRequestsOf(request);
  log::Infof("Received request to mount disks. Request {}", logged("{:+}", disks));
  for (const auto& d : disks) {
    if (auto err = s.Disks.FormatAndMount(r.ctx, d)) {
      log::Errorf("Failed to format/mount disk {}. Err {}", logged("{}", d), logged("{}", err));
      auto [code, msg] = ProtocolError(Service::Disk, err);
      writeHTTPErrorResponse(w, code, msg);
      return;
    }
  }
  log::Infof("Successfully mounted disks.");
  w.WriteHeader(200);
}

void DisksUnmountHandler(const Services& s, ResponseWriter& w, const Request& r) {
  std::vector<std::string> paths;
  if (auto err = processHTTPRequestData(r, paths)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Disks unmount request failed. Err {}", err), requestErrorStatus(err));
    return;
  }
  log::Infof("Received request to unmount disks. Request {}", logged("{}", paths));
  for (const auto& p : paths) {
    if (auto err = s.Disks.Unmount(p)) {
      log::Errorf("Failed to unmount directory {}. Err {}", clipForLog(p), logged("{}", err));
      auto [code, msg] = ProtocolError(Service::Disk, err);
      writeHTTPErrorResponse(w, code, msg);
      return;
    }
  }
  log::Infof("Successfully unmounted disks.");
  w.WriteHeader(200);
}

void NetConfigureHandler(const Services& s, ResponseWriter& w, const Request& r) {
  protocol::NetConfigSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    writeHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("network configure request failed. Err {}", err), requestErrorStatus(err));
    return;
  }
  log::Infof("Received request to configure network. Config: {}", logged("{:+}", spec));
  const std::vector<net::IfaceSetting> mapping = IfaceSettingsOf(spec.IfaceMapping);
  auto result = s.Net.ApplyNetConfig(spec.DNSServers, spec.DNSSearchDomains, mapping);
  if (!result.ok()) {
    log::Errorf("Failed to apply network configuration. Err {}", logged("{}", result.error()));
    auto [code, msg] = ProtocolError(Service::Net, result.error());
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  s.Net.SetSysNetConfig(spec.DNSServers, spec.DNSSearchDomains, mapping);
  log::Infof("Successfully configured network.");
  writeHTTPResponseData(w, protocol::Encode(NetConfigResultOf(std::move(*result))));
}

void NetShutdownHandler(const Services& s, ResponseWriter& w, const Request&) {
  log::Infof("Received request to shutdown network.");
  if (auto err = s.Net.ShutdownNet()) {
    log::Errorf("Failed to shutdown network. Err {}", err);
    auto [code, msg] = ProtocolError(Service::Net, err);
    writeHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully shutdown network.");
  w.WriteHeader(200);
}

}  // namespace korvane::api

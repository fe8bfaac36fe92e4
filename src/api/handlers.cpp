/*
 * Answers the API's requests on images, disks and the network. A handler that takes a body first
 * decodes it through processHTTPRequestData and answers 400 or 413 when that fails. It then
 * converts the record where the subsystem needs other types, calls the subsystem through Services,
 * and on failure logs the error, maps it with ProtocolError, answers and returns. Nothing is kept
 * here between requests.
 */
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

// A text of exactly 16384 bytes passes whole. One of 20000 ASCII bytes keeps its first 16384 and
// gets a marker saying 3616 more were not logged, so the result is slightly longer than the limit.
// When the byte at the cut is a UTF-8 continuation byte, the cut moves back to the start of that
// character, which is then dropped whole.
std::string ClipForLog(std::string s) {
  if (s.size() <= kMaxLoggedValue) return s;
  size_t cut = kMaxLoggedValue;
  // Do not split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // Taken before the resize, which would lose the old size.
  size_t dropped = s.size() - cut;
  s.resize(cut);
  s += "...(" + std::to_string(dropped) + " more bytes not logged)";
  return s;
}

// An image reference as its log lines show it: clipped, and without the
// password of any user information it holds.
std::string LoggedImage(const std::string& ref) { return ClipForLog(base::RedactReference(ref)); }

// A value as format (one field) prints it, clipped.
template <typename T>
std::string Logged(base::FormatString<T> format, const T& v) {
  // The value is formatted in full before the cut: the limit bounds the log line, not the work of
  // formatting.
  return ClipForLog(base::Sprintf(format, v));
}

// 413 for a body past the server's limit, 400 for every other bad body.
int RequestErrorStatus(const base::Error& err) { return base::Is(err, ErrBodyTooLarge()) ? 413 : 400; }

}  // namespace

// Both failures come back wrapped, with the cause inside. RequestErrorStatus looks for
// ErrBodyTooLarge in that error to choose 413, so a new error made from the text alone would turn
// an oversized body into a 400.
template <typename T>
base::Error processHTTPRequestData(const Request& r, T& out) {
  auto body = r.ReadBody();
  if (!body.ok()) return base::Wrap(body.error(), "Can't read HTTP request body.");
  if (auto err = protocol::Decode(*body, out)) return base::Wrap(err, "Invalid HTTP request data.");
  return base::Error();
}

// The template's body is in this file and the header only declares it. A record type that another
// source file decodes needs its own line here, or the program will not link.
template base::Error processHTTPRequestData(const Request&, protocol::ImageResolveSpec&);
template base::Error processHTTPRequestData(const Request&, protocol::ImagePullSpec&);
template base::Error processHTTPRequestData(const Request&, std::vector<protocol::DiskMountInfo>&);
template base::Error processHTTPRequestData(const Request&, std::vector<std::string>&);
template base::Error processHTTPRequestData(const Request&, protocol::NetConfigSpec&);

// Handlers leave status out for subsystem failures, so these go out with the header's default of
// 400; the type in the encoded body tells them apart.
void WriteHTTPErrorResponse(ResponseWriter& w, ErrorType type, const std::string& msg, int status) {
  WriteError(w, protocol::EncodeError(type, msg) + "\n", status);
}

// A failed write is logged and not reported to the caller, so this has to be a handler's last
// step.
void writeHTTPResponseData(ResponseWriter& w, const std::string& encoded) {
  if (auto err = w.Write(encoded)) {
    log::Errorf("Failed to write response data. Err {}", err);
    WriteHTTPErrorResponse(w, protocol::ErrorTypeUnknown, "", 500);
  }
}

bool isNetDebugRequired(ErrorType type) { return type == protocol::ErrorTypeNetwork; }

// Only the exact value "false" turns the trace off: with the variable unset, empty, "0" or "False"
// it still runs. The image handlers call this before they write their error answer, so the answer
// waits until it returns.
void doNetDebug(const net::Network& network, const std::string& ref) {
  const char* v = std::getenv("DEBUG_TRACEROUTE");
  if (v != nullptr && std::string(v) == "false") return;
  auto host = image::GetHostNameFromImageRef(ref);
  if (!host.ok()) {
    log::Errorf("Failed to get hostname from image ref {}. Err {}", LoggedImage(ref), Logged("{}", host.error()));
    return;
  }
  network.LogTraceroute(*host);
}

void ResolveImageHandler(const Services& s, ResponseWriter& w, const Request& r) {
  protocol::ImageResolveSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    WriteHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument, err.Text(), RequestErrorStatus(err));
    return;
  }
  log::Infof("Received request to resolve image {}", LoggedImage(spec.Image));
  auto client = s.NewClient(RegistryAccessOf(spec), spec.Image);
  // The server cancels this context when it sees the client go away while the request runs.
  auto result = client->ResolveImage(r.Ctx);
  if (!result.ok()) {
    log::Errorf("Failed to resolve image {}. Err {}", LoggedImage(spec.Image), Logged("{}", result.error()));
    auto [code, msg] = ProtocolError(Service::Image, result.error());
    if (isNetDebugRequired(code)) doNetDebug(s.Net, spec.Image);
    WriteHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully resolved image {}", LoggedImage(spec.Image));
  writeHTTPResponseData(w, protocol::Encode(ResolvedImageDataOf(std::move(*result))));
}

void PullImageLayersHandler(const Services& s, ResponseWriter& w, const Request& r) {
  protocol::ImagePullSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    WriteHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Image pull request failed. Err {}", err), RequestErrorStatus(err));
    return;
  }
  log::Infof("Received request to pull image {} layers.", LoggedImage(spec.Image));
  auto client = s.NewClient(RegistryAccessOf(spec), spec.Image);
  if (auto err = client->PullImageLayers(r.Ctx, spec.TargetPath, spec.Layers)) {
    log::Errorf("Failed to pull image {}. Err {}", LoggedImage(spec.Image), Logged("{}", err));
    auto [code, msg] = ProtocolError(Service::Image, err);
    if (isNetDebugRequired(code)) doNetDebug(s.Net, spec.Image);
    WriteHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully pulled image {} layers.", LoggedImage(spec.Image));
  w.WriteHeader(200);
}

void DisksMountHandler(const Services& s, ResponseWriter& w, const Request& r) {
  std::vector<protocol::DiskMountInfo> request;
  if (auto err = processHTTPRequestData(r, request)) {
    WriteHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Disks mount request failed. Err {}", err), RequestErrorStatus(err));
    return;
  }
  const std::vector<disk::MountRequest> disks = MountRequestsOf(request);
  log::Infof("Received request to mount disks. Request {}", Logged("{:+}", disks));
  // Disks are mounted in the order of the request, up to the first failure. If the second of three
  // fails, the third is not tried, and nothing here unmounts the first, although the client gets
  // only an error. An empty list answers 200.
  for (const auto& d : disks) {
    if (auto err = s.Disks.FormatAndMount(r.Ctx, d)) {
      log::Errorf("Failed to format/mount disk {}. Err {}", Logged("{}", d), Logged("{}", err));
      auto [code, msg] = ProtocolError(Service::Disk, err);
      WriteHTTPErrorResponse(w, code, msg);
      return;
    }
  }
  log::Infof("Successfully mounted disks.");
  w.WriteHeader(200);
}

void DisksUnmountHandler(const Services& s, ResponseWriter& w, const Request& r) {
  std::vector<std::string> paths;
  if (auto err = processHTTPRequestData(r, paths)) {
    WriteHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("Disks unmount request failed. Err {}", err), RequestErrorStatus(err));
    return;
  }
  log::Infof("Received request to unmount disks. Request {}", Logged("{}", paths));
  // This also stops at the first failure and leaves the earlier paths unmounted. Unmount is not
  // given the request's context, so a client that goes away does not end the loop.
  for (const auto& p : paths) {
    if (auto err = s.Disks.Unmount(p)) {
      log::Errorf("Failed to unmount directory {}. Err {}", ClipForLog(p), Logged("{}", err));
      auto [code, msg] = ProtocolError(Service::Disk, err);
      WriteHTTPErrorResponse(w, code, msg);
      return;
    }
  }
  log::Infof("Successfully unmounted disks.");
  w.WriteHeader(200);
}

void NetConfigureHandler(const Services& s, ResponseWriter& w, const Request& r) {
  protocol::NetConfigSpec spec;
  if (auto err = processHTTPRequestData(r, spec)) {
    WriteHTTPErrorResponse(w, protocol::ErrorTypeInvalidArgument,
                           base::Sprintf("network configure request failed. Err {}", err), RequestErrorStatus(err));
    return;
  }
  log::Infof("Received request to configure network. Config: {}", Logged("{:+}", spec));
  const std::vector<net::IfaceSetting> mapping = IfaceSettingsOf(spec.IfaceMapping);
  auto result = s.Net.ApplyNetConfig(spec.DNSServers, spec.DNSSearchDomains, mapping);
  if (!result.ok()) {
    log::Errorf("Failed to apply network configuration. Err {}", Logged("{}", result.error()));
    auto [code, msg] = ProtocolError(Service::Net, result.error());
    WriteHTTPErrorResponse(w, code, msg);
    return;
  }
  // Reached only once ApplyNetConfig has succeeded, and given the same servers, domains and
  // mapping.
  s.Net.SetSysNetConfig(spec.DNSServers, spec.DNSSearchDomains, mapping);
  log::Infof("Successfully configured network.");
  writeHTTPResponseData(w, protocol::Encode(NetConfigResultOf(std::move(*result))));
}

// The request is left unnamed because nothing in it is used. If a body was sent, the server reads
// past it after the handler returns, or closes the connection.
void NetShutdownHandler(const Services& s, ResponseWriter& w, const Request&) {
  log::Infof("Received request to shutdown network.");
  if (auto err = s.Net.ShutdownNet()) {
    log::Errorf("Failed to shutdown network. Err {}", err);
    auto [code, msg] = ProtocolError(Service::Net, err);
    WriteHTTPErrorResponse(w, code, msg);
    return;
  }
  log::Infof("Successfully shutdown network.");
  w.WriteHeader(200);
}

}  // namespace korvane::api

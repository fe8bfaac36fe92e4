// The API handlers.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "api/protocol/records.h"
#include "api/http.h"

#include "image/client.h"

namespace korvane::disk {
class Disks;
}
namespace korvane::net {
class Network;
}

namespace korvane::api {

// What the handlers reach the subsystems through, made once at start-up.
struct Services {
  // Makes the registry client of one image request.
  image::ClientFactory NewClient;
  const disk::Disks& Disks;
  net::Network& Net;
};

void ResolveImageHandler(const Services& s, ResponseWriter& w, const Request& r);
void PullImageLayersHandler(const Services& s, ResponseWriter& w, const Request& r);
void DisksMountHandler(const Services& s, ResponseWriter& w, const Request& r);
void DisksUnmountHandler(const Services& s, ResponseWriter& w, const Request& r);
void NetConfigureHandler(const Services& s, ResponseWriter& w, const Request& r);
void NetShutdownHandler(const Services& s, ResponseWriter& w, const Request& r);

// Reads the whole body and decodes it into out.
template <typename T>
base::Error processHTTPRequestData(const Request& r, T& out);
void writeHTTPResponseData(ResponseWriter& w, const std::string& encoded);
void WriteHTTPErrorResponse(ResponseWriter& w, protocol::ErrorType type, const std::string& msg, int status = 400);
bool isNetDebugRequired(protocol::ErrorType type);
void doNetDebug(const net::Network& network, const std::string& ref);

}  // namespace korvane::api

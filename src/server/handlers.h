// The API handlers.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "protocol/records.h"
#include "server/http.h"

namespace korvane::server {

// The router calls these only for a POST whose path equals the table entry exactly, so the method
// is settled before they run. An exception that leaves one makes ServeConn drop the connection
// without an answer.
void ResolveImageHandler(ResponseWriter& w, const Request& r);
void PullImageLayersHandler(ResponseWriter& w, const Request& r);
void DisksMountHandler(ResponseWriter& w, const Request& r);
void DisksUnmountHandler(ResponseWriter& w, const Request& r);
void NetConfigureHandler(ResponseWriter& w, const Request& r);
void NetShutdownHandler(ResponseWriter& w, const Request& r);

// Reads the whole body and decodes it into out.
template <typename T>
base::Error processHTTPRequestData(const Request& r, T& out);
void writeHTTPResponseData(ResponseWriter& w, const std::string& encoded);
// A call that leaves out status answers with 400.
void writeHTTPErrorResponse(ResponseWriter& w, protocol::ErrorType type, const std::string& msg, int status = 400);
bool isNetDebugRequired(protocol::ErrorType type);
void doNetDebug(const std::string& image);

}  // namespace korvane::server

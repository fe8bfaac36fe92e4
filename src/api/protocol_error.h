// The one place where failures become the wire's error codes: each error
// carries its class from where it started (base::ErrorClass), and the
// service that failed decides which classes its answers tell apart.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "api/protocol/records.h"

namespace korvane::api {

// The services whose failures the handlers answer.
enum class Service {
  Image,  // resolve and pull (imgregistry)
  Disk,   // mount and unmount (disk)
  Net,    // network configuration and shutdown (net)
};

// Code and message of the error answer for a failure of service s.
// Image: the code of the error's class (ErrorTypeUnknown when it has none
// the image requests tell apart) and the full text. Disk and Net: an
// invalid argument is ErrorTypeInvalidArgument with the root cause's text,
// anything else ErrorTypeSystem with the full text.
std::pair<protocol::ErrorType, std::string> ProtocolError(Service s, const base::Error& err);

}  // namespace korvane::api

/*
 * Maps an internal error to the type and message sent to the client. The error's class is found
 * first, then the service decides: image errors keep a detailed type, while disk and network
 * configuration errors know only two.
 */
#include "api/protocol_error.h"

namespace korvane::api {

namespace {

protocol::ErrorType ImageCode(base::ErrorClass c) {
  switch (c) {
    case base::ErrorClass::Certificate:
      return protocol::ErrorTypeCertificate;
    case base::ErrorClass::Network:
      return protocol::ErrorTypeNetwork;
    case base::ErrorClass::NoSpace:
      return protocol::ErrorTypeNoSpace;
    case base::ErrorClass::System:
      return protocol::ErrorTypeSystem;
    case base::ErrorClass::Authorization:
      return protocol::ErrorTypeAuthorization;
    case base::ErrorClass::InvalidReference:
      return protocol::ErrorTypeInvalidReference;
    case base::ErrorClass::Unsupported:
      return protocol::ErrorTypeUnsupportedImage;
    case base::ErrorClass::NotFound:
      return protocol::ErrorTypeImageNotFound;
    // For images these two classes become ErrorTypeUnknown; ErrorTypeInvalidArgument is given only
    // to disk and net errors.
    case base::ErrorClass::InvalidArgument:
    case base::ErrorClass::None:
      break;
  }
  return protocol::ErrorTypeUnknown;
}

}  // namespace

std::pair<protocol::ErrorType, std::string> ProtocolError(Service s, const base::Error& err) {
  const base::ErrorClass c = base::ClassOf(err);
  switch (s) {
    case Service::Image:
      return {ImageCode(c), err.Text()};
    case Service::Disk:
    case Service::Net:
      break;
  }
  // A bad argument is reported with the root cause's text alone; other errors keep their full
  // text, and even a NoSpace class becomes ErrorTypeSystem here.
  if (c == base::ErrorClass::InvalidArgument) return {protocol::ErrorTypeInvalidArgument, base::RootCause(err).Text()};
  return {protocol::ErrorTypeSystem, err.Text()};
}

}  // namespace korvane::api

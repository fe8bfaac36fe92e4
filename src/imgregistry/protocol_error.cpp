#include "imgregistry/client.h"

namespace korvane::imgregistry {

std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  return {protocol::ErrorTypeUnknown, err.Text()};
}

}  // namespace korvane::imgregistry

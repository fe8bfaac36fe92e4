/*
 * Supplies the default client factory, which ignores the transport settings, and extracts registry
 * hosts from image references.
 */
#include "imgregistry/client.h"

#include "imgregistry/impl.h"

namespace korvane::imgregistry {

ClientFactory NewClient = newDefaultClient;

std::shared_ptr<Client> newDefaultClient(const protocol::TransportConfig&, const std::string& image) {
  return std::make_shared<ClientImpl>(image, nullptr);
}

// "host:5000/app" yields "host:5000"; without a slash there is no default registry, only an error.
base::Result<std::string> GetHostNameFromImageRef(const std::string& ref) {
  auto slash = ref.find('/');
  if (ref.empty() || slash == std::string::npos) return base::New("hostname required");
  return ref.substr(0, slash);
}

}  // namespace korvane::imgregistry

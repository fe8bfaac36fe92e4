#include "imgregistry/client.h"

namespace korvane::imgregistry {

namespace {
class UnavailableClient : public Client {
 public:
  base::Error PullImageLayers(const base::Context&, const std::string&, const std::vector<protocol::Layer>&) override {
    return base::New("image pull is not supported by this build");
  }
  base::Result<protocol::ResolvedImageData> ResolveImage(const base::Context&) override {
    return base::New("image resolution is not supported by this build");
  }
};
}  // namespace

ClientFactory NewClient = newDefaultClient;

std::shared_ptr<Client> newDefaultClient(const protocol::TransportConfig&, const std::string&) {
  return std::make_shared<UnavailableClient>();
}

std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  return {protocol::ErrorTypeUnknown, err.Text()};
}

base::Result<std::string> GetHostNameFromImageRef(const std::string& ref) {
  auto slash = ref.find('/');
  if (ref.empty() || slash == std::string::npos) return base::New("hostname required");
  return ref.substr(0, slash);
}

}  // namespace korvane::imgregistry

// The image reference parser and the registry host taken from a reference.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/client.h"
#include "registry/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  std::string ref(reinterpret_cast<const char*>(data), size);
  auto spec = registry::Parse(ref);
  if (spec.ok()) {
    std::string host = spec->Hostname();
    if (host.find('/') != std::string::npos) std::abort();
    std::string digest = spec->Digest();
    if (!digest.empty()) (void)registry::ValidateDigest(digest);
    (void)spec->String();
  }
  auto host = image::GetHostNameFromImageRef(ref);
  if (host.ok() && host->find('/') != std::string::npos) std::abort();
  (void)registry::ValidateDigest(ref);
  return 0;
}

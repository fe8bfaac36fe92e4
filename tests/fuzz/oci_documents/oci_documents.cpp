// Registry documents: manifests, indexes, image configurations and schema 1
// manifests, read on their own and through the walker that goes from a root
// descriptor down to the manifest of a platform.
//
// Input: one byte choosing the root's media type, then documents separated
// by NUL bytes (which JSON text cannot hold). The walker's fetches are
// answered with the documents in order (the last one repeating), whatever
// digest they ask for, so that nesting and cycles are reachable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/manager.h"
#include "oci/manifest.h"

namespace {

using namespace korvane;

const char* const kMediaTypes[] = {
    oci::MediaTypeImageIndex,           oci::MediaTypeDockerSchema2ManifestList, oci::MediaTypeImageManifest,
    oci::MediaTypeDockerSchema2Manifest, oci::MediaTypeDockerSchema1Manifest,    "application/json",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string mediaType = kMediaTypes[data[0] % (sizeof kMediaTypes / sizeof kMediaTypes[0])];
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> docs;
  size_t start = 0;
  while (true) {
    size_t nul = in.find('\0', start);
    docs.push_back(in.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }

  // Each reader on the first few documents (inputs of hundreds of empty
  // documents would only repeat the same failures).
  for (size_t i = 0; i < docs.size() && i < 8; ++i) {
    const std::string& d = docs[i];
    (void)oci::ParseManifest(d);
    (void)oci::ParseIndex(d);
    auto img = oci::ParseImage(d);
    if (img.ok()) {
      (void)image::SchemaV1ImageJSON(*img);
      if (img->Created) (void)oci::FormatRFC3339Nano(*img->Created);
    }
    for (const char* mt : kMediaTypes) (void)oci::ValidateMediaType(d, mt);
    (void)oci::ParseRFC3339(d);
  }

  auto selector = image::NewPlatformSelector();
  auto v1 = image::DecodeSchemaV1("registry.example.com/fuzz", docs[0], *selector);
  if (v1.ok()) (void)image::schemaV1ImageMgr::getImageID(v1->Record);

  // At most this many fetches: a cycle or an endless chain of indexes is cut
  // here rather than by the walker.
  constexpr size_t kMaxFetches = 64;
  size_t fetches = 0;
  oci::FetchFunc fetch = [&](const oci::Descriptor&) -> base::Result<std::string> {
    if (fetches >= kMaxFetches) return base::New("fetch limit of the fuzz target reached");
    const std::string& d = docs[std::min(fetches, docs.size() - 1)];
    ++fetches;
    return d;
  };
  oci::Descriptor root;
  root.MediaType = mediaType;
  root.Digest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";
  root.Size = static_cast<int64_t>(docs[0].size());
  static const base::Error notFound = base::New("not found");
  auto m = oci::FindManifest(fetch, root, *selector, notFound);
  if (m.ok()) {
    for (const auto& l : m->Layers) (void)l.Digest.size();
  }
  return 0;
}

// How a layer's media type says to decode its blob.
#include "layer/archive.h"
#include "oci/manifest.h"

namespace korvane::layer {

const base::Error& ErrNoProcessor() {
  static const base::Error e = base::New("no processor for media-type");
  return e;
}

base::Result<Decoding> DecodingForMediaType(std::string_view mediaType) {
  std::string_view base = mediaType, suffix;
  bool hasSuffix = false;
  if (auto plus = mediaType.find('+'); plus != std::string_view::npos) {
    base = mediaType.substr(0, plus);
    suffix = mediaType.substr(plus + 1);
    hasSuffix = true;
  }
  if (base == oci::MediaTypeImageLayer || base == oci::MediaTypeImageLayerNonDistributable) {
    return hasSuffix && (suffix == "gzip" || suffix == "zstd") ? Decoding::Detect : Decoding::None;
  }
  if (base == oci::MediaTypeDockerSchema2Layer || base == oci::MediaTypeDockerSchema2LayerForeign ||
      base == oci::MediaTypeDockerSchema2LayerGzip || base == oci::MediaTypeDockerSchema2LayerForeignGzip) {
    // The content decides: such layers are often compressed whatever the type says.
    return hasSuffix ? Decoding::None : Decoding::Detect;
  }
  return ErrNoProcessor();
}

}  // namespace korvane::layer

// Media types the tests write into the images they build. The service's own
// are in oci/manifest.h; the image configuration's, which the service only
// passes through, is here.
#pragma once

namespace korvane::testing {

inline constexpr const char* kImageConfigType = "application/vnd.oci.image.config.v1+json";

}  // namespace korvane::testing

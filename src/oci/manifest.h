// Image manifests, indexes and image configurations: media types, records,
// readers, RFC 3339 times, and the walker that finds the manifest of a
// platform below a root descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "oci/descriptor.h"
#include "oci/platform.h"

namespace korvane::oci {

// ---- media types ----
inline constexpr const char* MediaTypeDockerSchema1Manifest = "application/vnd.docker.distribution.manifest.v1+json";
inline constexpr const char* MediaTypeDockerSchema1ManifestSigned =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr const char* MediaTypeDockerSchema2Manifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* MediaTypeDockerSchema2ManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* MediaTypeImageManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* MediaTypeImageIndex = "application/vnd.oci.image.index.v1+json";

inline constexpr const char* MediaTypeImageLayer = "application/vnd.oci.image.layer.v1.tar";
inline constexpr const char* MediaTypeImageLayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr const char* MediaTypeImageLayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr const char* MediaTypeImageLayerNonDistributable =
    "application/vnd.oci.image.layer.nondistributable.v1.tar";
inline constexpr const char* MediaTypeImageLayerNonDistributableGzip =
    "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
inline constexpr const char* MediaTypeDockerSchema2Layer = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr const char* MediaTypeDockerSchema2LayerGzip = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr const char* MediaTypeDockerSchema2LayerForeign =
    "application/vnd.docker.image.rootfs.foreign.diff.tar";
inline constexpr const char* MediaTypeDockerSchema2LayerForeignGzip =
    "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";

// Docker schema 1 manifests, signed or not: their layers carry no diff IDs
// and are applied in a way of their own.
inline bool IsSchema1(std::string_view mediaType) {
  return mediaType == MediaTypeDockerSchema1ManifestSigned || mediaType == MediaTypeDockerSchema1Manifest;
}
// The manifest and index types a registry is asked for and answers with.
inline bool IsManifestOrIndex(std::string_view mediaType) {
  return mediaType == MediaTypeDockerSchema2Manifest || mediaType == MediaTypeDockerSchema2ManifestList ||
         mediaType == MediaTypeDockerSchema1ManifestSigned || mediaType == MediaTypeImageManifest ||
         mediaType == MediaTypeImageIndex;
}

// ---- times ----
// A point in time as read from RFC 3339 text: the local fields and the UTC
// offset they were written with. The zero value is 0001-01-01T00:00:00Z.
struct Time {
  int Year = 1, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
  int Nanosecond = 0;
  int OffsetSeconds = 0;  // east of UTC
};
// Strict RFC 3339 ("2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)").
base::Result<Time> ParseRFC3339(std::string_view text);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for
// a zero offset.
std::string FormatRFC3339Nano(const Time& t);

// ---- records ----
struct Manifest {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  Descriptor Config;
  std::vector<Descriptor> Layers;
  std::map<std::string, std::string> Annotations;
};

struct Index {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  std::vector<Descriptor> Manifests;
  std::map<std::string, std::string> Annotations;
};

struct History {
  std::optional<Time> Created;
  std::string CreatedBy;
  std::string Author;
  std::string Comment;
  bool EmptyLayer = false;
};

struct RootFS {
  std::string Type;
  std::vector<std::string> DiffIDs;
};

// The OCI image configuration.
struct Image {
  std::optional<Time> Created;
  std::string Author;
  std::string Architecture;
  std::string OS;
  std::string Variant;
  ImageConfig Config;
  oci::RootFS RootFS;
  std::vector<oci::History> History;
};

// JSON decoding with the usual rules (keys without regard to case, unknown
// keys ignored, wrong types are errors).
base::Result<Manifest> ParseManifest(std::string_view data);
base::Result<Index> ParseIndex(std::string_view data);
base::Result<Image> ParseImage(std::string_view data);

// Checks that a document fits the media type it was declared with: no schema
// 1 "fsLayers"; a manifest has no "manifests" and no index media type; an
// index has no "config", no "layers" and no manifest media type.
base::Error ValidateMediaType(std::string_view data, std::string_view mediaType);

// Reads a whole document named by a descriptor.
using FetchFunc = std::function<base::Result<std::string>(const Descriptor& desc)>;

// Indexes the walker follows below the root at most (an index whose entry
// leads to a further index counts one level).
inline constexpr int kMaxIndexDepth = 8;

// Walks from root to the first manifest the matcher accepts. Index entries
// without platform or with an accepted one are kept, ordered by preference
// (entries without platform last), and only the first is followed. A
// manifest reached through an index is tested against its entry's platform,
// or, without one, against its configuration's OS and architecture. Errors
// that mean "nothing for this platform" wrap errNotFound. A document whose
// digest was already read on the way down, or indexes nested deeper than
// kMaxIndexDepth, end the walk with an error.
base::Result<Manifest> FindManifest(const FetchFunc& fetch, const Descriptor& root, const PlatformMatcher& matcher,
                                    const base::Error& errNotFound);

}  // namespace korvane::oci

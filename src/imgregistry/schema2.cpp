/*
 * Turns a root descriptor into image data for manifests that name a separate config document.
 * getImageInfo finds the manifest for the platform, reads the config it names, and pairs the
 * manifest's layer blobs by position with the config's diff IDs before resolving them. Documents
 * named by a descriptor are read through readContent, while the fallback manifest comes from the
 * fetcher.
 */
#include <algorithm>

#include "base/io.h"
#include "base/log.h"
#include "imgregistry/manager.h"
#include "oci/digest.h"
#include "remotes/resolver.h"

namespace korvane::imgregistry {

base::Result<std::string> readContent(const base::Context& ctx, content::Provider& provider,
                                      const oci::Descriptor& desc) {
  // Data embedded in the descriptor saves opening a reader, but is used only if both its size and
  // its digest match; otherwise the provider is asked.
  if (static_cast<int64_t>(desc.Data.size()) == desc.Size && oci::FromBytes(desc.Data) == desc.Digest)
    return desc.Data;
  auto opened = provider.ReaderAt(ctx, desc);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<base::ReaderAtCloser> reader = std::move(*opened);
  // Closes the reader on each way out. It is declared after reader, so it is destroyed first,
  // while the reader still exists.
  struct closer {
    base::ReaderAtCloser& r;
    ~closer() { (void)r.Close(); }
  } closeOnReturn{*reader};

  // The buffer grows with what arrives rather than with what the descriptor
  // claims, so a bogus size cannot make us allocate it up front. An unknown
  // size (-1) reads to the end.
  const int64_t size = reader->Size();
  constexpr size_t kChunk = 1 << 20;
  std::string out;
  while (size < 0 || static_cast<int64_t>(out.size()) < size) {
    size_t want = kChunk;
    // The last request is cut to what remains: a size of 2.5 MiB is asked for as 1 MiB, 1 MiB and
    // 512 KiB when each read is filled.
    if (size >= 0) want = static_cast<size_t>(std::min<int64_t>(size - static_cast<int64_t>(out.size()), kChunk));
    size_t have = out.size();
    out.resize(have + want);
    base::Error err;
    size_t n = reader->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + have, want),
                              static_cast<int64_t>(have), &err);
    // Trimmed before err is examined, because a read can return its last bytes together with the
    // end of input.
    out.resize(have + n);
    if (err) {
      if (!base::IsEOF(err)) return err;
      // With a size of 100, an end after 60 bytes is an error; with an unknown size it simply ends
      // the loop.
      if (size >= 0 && static_cast<int64_t>(out.size()) != size) return base::ErrUnexpectedEOF();
      break;
    }
  }
  return out;
}

base::Result<oci::Manifest> schemaV2ImageMgr::getImageManifest(const base::Context& ctx, const oci::Descriptor& desc,
                                                               const oci::PlatformMatcher& selector,
                                                               const content::FetcherEx& fetcher,
                                                               content::Provider& provider) {
  auto fetch = [&](const oci::Descriptor& d) { return readContent(ctx, provider, d); };
  auto m = oci::FindManifest(fetch, desc, selector, remotes::ErrNotFound());
  if (m.ok()) return m;
  // Only a not-found result goes on to the fallback; other errors, such as a failed read, are
  // returned unchanged.
  if (!base::IsNotFound(m.error())) return m.error();

  // Nothing for our platform below the root (or a root we cannot walk): ask
  // the registry for the reference's single-platform manifest.
  auto data = fetcher.ManifestData(ctx, {oci::MediaTypeDockerSchema2Manifest, oci::MediaTypeImageManifest});
  if (!data.ok()) return data.error();
  return oci::ParseManifest(*data);
}

base::Result<protocol::ResolvedImageData> schemaV2ImageMgr::getImageInfo(const base::Context& ctx,
                                                                         const std::string& name,
                                                                         const content::ResolverEx& resolver,
                                                                         const oci::Descriptor& desc,
                                                                         const oci::PlatformMatcher& selector) {
  auto fp = content::GetResolversFetcherAndProvider(ctx, name, resolver);
  if (!fp.ok()) return fp.error();
  auto& [fetcher, provider] = *fp;

  auto manifest = getImageManifest(ctx, desc, selector, *fetcher, *provider);
  if (!manifest.ok()) {
    log::Errorf("Image %s manifest desc %+v fetch failed. Err %v", name, desc, manifest.error());
    return manifest.error();
  }
  auto configData = readContent(ctx, *provider, manifest->Config);
  if (!configData.ok()) return configData.error();
  // A config that arrives but does not parse is reported as an unsupported image, unlike a failed
  // read, which keeps its own error.
  auto image = oci::ParseImage(*configData);
  if (!image.ok()) {
    return base::Wrap(content::ErrUnsupportedImageFormat(),
                      base::Sprintf("Image config data could not be unmarshalled. Err %v", image.error()));
  }
  // Equal lengths are what make index i valid for both lists in the loop below.
  if (manifest->Layers.size() != image->RootFS.DiffIDs.size())
    return base::Wrap(content::ErrUnsupportedImageFormat(), "Mismatched number of image diffs and blobs.");

  protocol::ResolvedImageData out;
  out.ID = manifest->Config.Digest;
  out.Config = image->Config;

  std::vector<content::LayerResolver> layers;
  layers.reserve(manifest->Layers.size());
  for (size_t i = 0; i < manifest->Layers.size(); ++i) {
    oci::Descriptor diff;
    diff.MediaType = oci::MediaTypeDockerSchema2Layer;
    diff.Digest = image->RootFS.DiffIDs[i];
    // The manifest gives the size of the blob, not of the decoded layer, so this one is left
    // unknown.
    diff.Size = -1;
    layers.emplace_back(manifest->Layers[i], std::move(diff));
  }
  // Pointers are taken only once layers is complete, since growth could move its elements.
  std::vector<content::LayerResolver*> resolvers;
  for (auto& l : layers) resolvers.push_back(&l);
  out.Layers = content::ResolveLayers(ctx, name, resolvers, resolver);
  out.layersSet = true;
  return out;
}

}  // namespace korvane::imgregistry

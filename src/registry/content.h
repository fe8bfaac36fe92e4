// The program's own registry access beside the standard registry client.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "registry/ranged.h"
#include "httpc/client.h"
#include "oci/descriptor.h"
#include "registry/reference.h"
#include "registry/resolver.h"

namespace korvane::registry {

// "Image not found" and "Unsupported or corrupted container image data format".
const base::Error& ErrImageNotFound();
const base::Error& ErrUnsupportedImageFormat();

// Random-access content provider (by descriptor).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::unique_ptr<base::ReaderAtCloser>> ReaderAt(const base::Context& ctx,
                                                                       const oci::Descriptor& desc) = 0;
  // The whole blob, read once from its start to its end. By default a
  // contentReader over ReaderAt.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> Stream(const base::Context& ctx,
                                                                 const oci::Descriptor& desc,
                                                                 const StreamOptions& opts);
};

// A sequential reader over a random-access blob reader (which it owns).
class contentReader : public base::ReadCloser {
 public:
  explicit contentReader(std::unique_ptr<base::ReaderAtCloser> reader) : reader(std::move(reader)) {}
  size_t Read(std::span<uint8_t> buf, base::Error* err) override;
  base::Error Close() override { return reader->Close(); }

  std::unique_ptr<base::ReaderAtCloser> reader;
  int64_t off = 0;  // offset of the next read
};

struct RegistryHost {
  std::shared_ptr<httpc::Client> Client;
  std::shared_ptr<registry::Authorizer> Authorizer;
  std::string Host;
  std::string Scheme;
};

// The fetcher of one image reference with what the program adds to the
// standard one (registry::Fetcher, which it wraps and reaches unchanged
// through Fetch and FetchRange): its own manifest and blob URLs, a manifest
// fetched with a chosen list of accepted media types (ManifestData), a
// blob's headers (Head), and its own requests sent again after a challenge.
class FetcherEx {
 public:
  FetcherEx(std::shared_ptr<registry::Fetcher> fetcher, registry::Spec imageRef, RegistryHost registryHost);

  base::Result<std::string> ManifestData(const base::Context& ctx, const std::vector<std::string>& mediaTypes) const;
  base::Result<std::unique_ptr<httpc::Response>> Head(const base::Context& ctx, const oci::Descriptor& desc) const;
  base::Result<std::unique_ptr<base::ReadSeekCloser>> Fetch(const base::Context& ctx, const oci::Descriptor& desc,
                                                           const registry::FetchOptions& opts = {}) const {
    return fetcher_->Fetch(ctx, desc, opts);
  }
  // One ranged GET of the blob (registry::Fetcher::FetchRange).
  base::Result<std::unique_ptr<httpc::Response>> FetchRange(const base::Context& ctx, const oci::Descriptor& desc,
                                                            int64_t offset, int64_t end,
                                                            const registry::FetchOptions& opts = {}) const {
    return fetcher_->FetchRange(ctx, desc, offset, end, opts);
  }

  std::string getImagePrefix() const;
  std::string getV2ManifestURL() const;
  std::string getV2BlobURL(const oci::Descriptor& desc) const;
  base::Result<std::unique_ptr<httpc::Response>> doRequestWithRetry(const base::Context& ctx,
                                                                    httpc::Request req) const;

  const registry::Spec& imageRef() const { return imageRef_; }
  const RegistryHost& registryHost() const { return registryHost_; }

 private:
  std::shared_ptr<registry::Fetcher> fetcher_;
  registry::Spec imageRef_;
  RegistryHost registryHost_;
};

// The resolver the registry clients hold: the standard resolver
// (registry::Resolver, reached unchanged through Resolve) together with the
// options it was built from, so that the program sends requests of its own
// to the same registry with the same HTTP client and authorizer. Its Fetcher
// gives a FetcherEx.
class ResolverEx {
 public:
  explicit ResolverEx(std::shared_ptr<const registry::ResolverOptions> options);

  base::Result<std::pair<std::string, oci::Descriptor>> Resolve(const base::Context& ctx, const std::string& ref) {
    return resolver_->Resolve(ctx, ref);
  }
  base::Result<std::shared_ptr<FetcherEx>> Fetcher(const base::Context& ctx, const std::string& ref) const;
  const registry::ResolverOptions& options() const { return *options_; }

 private:
  std::shared_ptr<const registry::ResolverOptions> options_;
  std::shared_ptr<registry::Resolver> resolver_;
};

std::shared_ptr<ResolverEx> NewResolverEx(std::shared_ptr<const registry::ResolverOptions> options);

// Fetcher and random-access provider for a reference.
base::Result<std::pair<std::shared_ptr<FetcherEx>, std::shared_ptr<Provider>>> GetResolversFetcherAndProvider(
    const base::Context& ctx, const std::string& ref, const ResolverEx& resolver);

// Registry-backed provider whose readers are bufferedReaderAt.
std::shared_ptr<Provider> NewRegistryProvider(std::shared_ptr<FetcherEx> fetcher);

// ---- documents (manifests, indexes, image configurations) ----

// Largest manifest or index read whole: kMaxManifestSize (registry/resolver.h).
// Largest image configuration read whole, in bytes.
inline constexpr int64_t kMaxConfigSize = 8 << 20;

// The one read of a whole document named by a descriptor: its embedded data
// when that matches size and digest, else read through the provider. The
// descriptor's digest must be valid before anything is sent; a descriptor
// that claims more than limit bytes is refused, and so is content that runs
// past limit when the size is unknown (-1); the bytes read must have the
// descriptor's size (an early end is an unexpected-EOF error) and digest.
// Refusals wrap ErrUnsupportedImageFormat.
base::Result<std::string> ReadDocument(const base::Context& ctx, Provider& provider, const oci::Descriptor& desc,
                                       int64_t limit);

// Checks a document obtained some other way (a manifest fetched by
// reference) against its descriptor the same way: size (unless -1), then
// digest. A signed schema 1 manifest also matches when the payload it was
// signed over has the digest. Refusals wrap ErrUnsupportedImageFormat.
base::Error VerifyDocument(const oci::Descriptor& desc, std::string_view data);

}  // namespace korvane::registry

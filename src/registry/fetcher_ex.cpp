// The program's own registry requests beside the standard fetcher.

#include "base/log.h"
#include "base/url.h"
#include "registry/content.h"
#include "registry/request.h"

namespace korvane::registry {

// The error is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid and may be shared between threads.
const base::Error& ErrImageNotFound() {
  static const base::Error e = base::Classified("Image not found", base::ErrorClass::NotFound);
  return e;
}

const base::Error& ErrUnsupportedImageFormat() {
  static const base::Error e = base::Classified("Unsupported or corrupted container image data format",
                                                  base::ErrorClass::Unsupported);
  return e;
}

FetcherEx::FetcherEx(std::shared_ptr<registry::Fetcher> fetcher, registry::Spec imageRef, RegistryHost registryHost)
    : fetcher_(std::move(fetcher)), imageRef_(std::move(imageRef)), registryHost_(std::move(registryHost)) {}

// Gives the repository path without its host. With host example.com, the locator
// example.com/team/app becomes team/app. The slash is part of the comparison, so
// example.community/app is not cut; a locator without that prefix comes back whole.
std::string FetcherEx::getImagePrefix() const {
  const std::string host = imageRef_.Hostname();
  const std::string& loc = imageRef_.Locator;
  if (loc.rfind(host + "/", 0) == 0) return loc.substr(host.size() + 1);
  return loc;
}

// A digest in the reference wins over its object, which serves only when the digest is empty. The
// URL takes its host from registryHost_, which may be a mapped one, while the path is stripped of
// the reference's own host.
std::string FetcherEx::getV2ManifestURL() const {
  std::string object = imageRef_.Digest();
  if (object.empty()) object = imageRef_.Object;
  return registryHost_.Scheme + "://" + registryHost_.Host +
         base::EscapePath(base::JoinPath({"/v2", getImagePrefix(), "manifests", object}));
}

std::string FetcherEx::getV2BlobURL(const oci::Descriptor& desc) const {
  return registryHost_.Scheme + "://" + registryHost_.Host +
         base::EscapePath(base::JoinPath({"/v2", getImagePrefix(), "blobs", desc.Digest}));
}

base::Result<std::unique_ptr<httpc::Response>> FetcherEx::doRequestWithRetry(const base::Context& ctx,
                                                                              httpc::Request req) const {
  // The local client pointer keeps the client in use for the whole call, whether it is the
  // configured one or the default.
  auto client = registryHost_.Client ? registryHost_.Client : registry::DefaultHTTPClient();
  return registry::SendWithRetry(ctx, *client, registryHost_.Authorizer.get(), req, registry::kChallengeRetry);
}

base::Result<std::string> FetcherEx::ManifestData(const base::Context& ctx,
                                                  const std::vector<std::string>& mediaTypes) const {
  httpc::Request req;
  req.Method = "GET";
  req.URL = getV2ManifestURL();
  for (const auto& mt : mediaTypes) req.Headers.Add("Accept", mt);
  auto respR = doRequestWithRetry(ctx, std::move(req));
  if (!respR) return respR.error();
  auto& resp = **respR;
  base::CloseOnExit closer(*resp.Body);
  if (resp.Status >= 300) {
    // Only a 404 wraps ErrNotFound, so callers can tell a missing manifest from other failures.
    if (resp.Status == 404) return base::Wrapf(registry::ErrNotFound(), "content at {} not found", getV2ManifestURL());
    return base::Errorf("unexpected status code {}: {}", getV2ManifestURL(), resp.StatusText);
  }
  // Whatever the registry sends, no more than the largest manifest is read.
  std::string out;
  uint8_t buf[32768];
  for (;;) {
    base::Error e;
    size_t n = resp.Body->Read(buf, &e);
    // Bytes are kept before the error is looked at, because a read may deliver its last data
    // together with the end of the stream.
    out.append(reinterpret_cast<const char*>(buf), n);
    // Checked after each read, so the buffer passes the limit by at most one 32768-byte chunk. A
    // manifest of exactly kMaxManifestSize bytes is accepted.
    if (static_cast<int64_t>(out.size()) > kMaxManifestSize) {
      return base::Wrap(ErrUnsupportedImageFormat(),
                        base::Sprintf("Manifest at {} refused. Err larger than the {} bytes allowed", getV2ManifestURL(),
                                      kMaxManifestSize));
    }
    if (e) {
      if (base::IsEOF(e)) return out;
      return e;
    }
  }
}

base::Result<std::unique_ptr<httpc::Response>> FetcherEx::Head(const base::Context& ctx,
                                                               const oci::Descriptor& desc) const {
  // The digest becomes part of the URL path, so a malformed one is turned down before any request
  // is sent.
  if (auto e = oci::ValidateDigest(desc.Digest)) return base::Errorf("invalid digest {:q}: {}", desc.Digest, base::Cause(e));
  httpc::Request req;
  req.Method = "HEAD";
  req.URL = getV2BlobURL(desc);
  // The request is copied here, not moved, because the error message below still needs its URL.
  auto respR = doRequestWithRetry(ctx, req);
  if (!respR) return respR.error();
  auto resp = std::move(*respR);
  // The body is closed before the status check, so both outcomes release it; callers get just the
  // status and headers.
  registry::CloseBody(*resp);
  if (resp->Status != 200) {
    return base::Errorf("Unexpected http code {} for HEAD request. URL {}", resp->Status, req.URL);
  }
  return resp;
}

// The resolver is made from options_, since the parameter has already been moved from. This needs
// options_ to be declared before resolver_, and options must not be null.
ResolverEx::ResolverEx(std::shared_ptr<const registry::ResolverOptions> options)
    : options_(std::move(options)), resolver_(registry::NewResolver(*options_)) {}

base::Result<std::shared_ptr<FetcherEx>> ResolverEx::Fetcher(const base::Context& ctx, const std::string& ref) const {
  auto fetcher = resolver_->Fetcher(ctx, ref);
  if (!fetcher) return fetcher.error();
  auto spec = registry::Parse(ref);
  if (!spec) return spec.error();
  std::string host = spec->Hostname();
  // A mapped host is used exactly as the mapping returns it; RegistryAPIHost applies only when no
  // mapping is set.
  if (options_->HostMapping) {
    auto mapped = options_->HostMapping(host);
    if (!mapped) return mapped.error();
    host = *mapped;
  } else {
    host = registry::RegistryAPIHost(host);
  }
  RegistryHost rh;
  rh.Client = options_->Client;
  rh.Authorizer = options_->Authorizer;
  rh.Host = host;
  rh.Scheme = options_->PlainHTTP ? "http" : "https";
  return std::make_shared<FetcherEx>(std::move(*fetcher), std::move(*spec), std::move(rh));
}

std::shared_ptr<ResolverEx> NewResolverEx(std::shared_ptr<const registry::ResolverOptions> options) {
  return std::make_shared<ResolverEx>(std::move(options));
}

base::Result<std::pair<std::shared_ptr<FetcherEx>, std::shared_ptr<Provider>>> GetResolversFetcherAndProvider(
    const base::Context& ctx, const std::string& ref, const ResolverEx& resolver) {
  auto fetcher = resolver.Fetcher(ctx, ref);
  if (!fetcher) {
    if (base::IsNotFound(fetcher.error())) return ErrImageNotFound();
    return fetcher.error();
  }
  // The provider takes its own copy of the pointer before the next line moves it away, so both
  // results share one FetcherEx.
  auto provider = NewRegistryProvider(*fetcher);
  return std::make_pair(std::move(*fetcher), std::move(provider));
}

}  // namespace korvane::registry

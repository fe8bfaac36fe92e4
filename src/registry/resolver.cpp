// The resolver: reference -> root descriptor, by HEAD (and GET where the
// registry does not tell digest and size) on the manifest endpoint.

#include "registry/resolver.h"

#include "base/log.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "registry/schema1_signature.h"
#include "registry/fetcher.h"
#include "registry/request.h"

namespace korvane::registry {

namespace {

constexpr const char* kSchema1Signed = oci::MediaTypeDockerSchema1ManifestSigned;
const std::string kResolveAccept = std::string(oci::MediaTypeDockerSchema2Manifest) + ", " +
                                   oci::MediaTypeDockerSchema2ManifestList + ", " + oci::MediaTypeImageManifest +
                                   ", " + oci::MediaTypeImageIndex + ", */*";

// Content-Type without parameters; "text/plain" is what some registries send
// for signed schema 1 manifests.
std::string ManifestMediaType(const httpc::Response& resp) {
  std::string ct = resp.Headers.Get("Content-Type");
  // Parameters must go before the comparison below: "text/plain; charset=utf-8" becomes
  // "text/plain" and then the signed schema 1 type, which decides how the body is digested.
  if (auto i = ct.find(';'); i != std::string::npos) ct.resize(i);
  if (ct == "text/plain") ct = kSchema1Signed;
  return ct;
}

// Every requested bit must be set: with pull and resolve wanted (1 | 2 = 3), a host that has only
// pull gives 1 and is left out.
bool HasCaps(const RegistryHostConfig& h, unsigned caps) { return (h.Capabilities & caps) == caps; }

struct GetResult {
  int64_t Size = 0;
  std::string Digest;  // set when it was computed
};

// Reads the body of a GET of the manifest: counts it, and digests it unless
// the digest is known. Reading stops past the manifest size limit.
base::Result<GetResult> ReadManifestBody(httpc::Response& resp, const std::string& mediaType, bool wantDigest) {
  GetResult out;
  // The signature is stripped from the complete document before digesting, so a signed schema 1
  // body is collected in memory; other types are hashed as they arrive.
  const bool schema1 = wantDigest && mediaType == kSchema1Signed;
  std::string whole;
  base::Sha256 h;
  uint8_t buf[32768];
  int64_t total = 0;
  for (;;) {
    base::Error e;
    size_t n = resp.Body->Read(buf, &e);
    // The bytes of a read are counted and digested before its error is looked at, since the last
    // bytes may come together with EOF.
    total += static_cast<int64_t>(n);
    if (schema1) whole.append(reinterpret_cast<const char*>(buf), n);
    else if (wantDigest) h.Update(std::span<const uint8_t>(buf, n));
    if (e) {
      if (base::IsEOF(e)) break;
      return e;
    }
    // This return leaves Digest empty even when one was wanted, so the caller has to check Size
    // before it relies on Digest.
    if (total > kMaxManifestSize) {
      // Too large anyway: no need to download the rest.
      out.Size = std::max(total, resp.ContentLength);
      return out;
    }
  }
  out.Size = total;
  if (schema1) {
    auto payload = StripSchema1Signature(whole);
    if (!payload) return payload.error();
    out.Digest = oci::FromBytes(*payload);
  } else if (wantDigest) {
    out.Digest = h.Digest();
  }
  return out;
}

// Resolve works on local state and only reads opts_. It tries each path on each suitable host
// until one yields a descriptor, and keeps the first failure to report if none does.
class DockerResolver : public Resolver {
 public:
  explicit DockerResolver(ResolverOptions opts) : opts_(std::move(opts)) {}

  base::Result<std::pair<std::string, oci::Descriptor>> Resolve(const base::Context& ctx,
                                                                const std::string& ref) override {
    auto baseR = ResolveBase(opts_, ref);
    if (!baseR) return baseR.error();
    const RefBase& base = *baseR;
    const Spec& spec = base.Refspec;
    if (spec.Object.empty()) return ErrObjectRequired();

    std::vector<std::vector<std::string>> paths;
    std::string dgst = spec.Digest();
    unsigned caps = HostCapabilityPull;
    // A digest may name a manifest or a plain blob, so both endpoints are tried and pull
    // capability is enough. A tag has only the manifest endpoint and needs a host that can also
    // resolve.
    if (!dgst.empty()) {
      if (auto err = ValidateDigest(dgst); err) return err;
      paths.push_back({"manifests", dgst});
      paths.push_back({"blobs", dgst});
    } else {
      paths.push_back({"manifests", spec.Object});
      caps |= HostCapabilityResolve;
    }
    std::vector<RegistryHostConfig> hosts;
    for (const auto& h : base.Hosts) {
      if (HasCaps(h, caps)) hosts.push_back(h);
    }
    if (hosts.empty()) return base::Errorf("no resolve hosts: {}", base::Cause(ErrNotFound()));

    base::Error firstErr;
    // Paths are the outer loop: for a digest and hosts A and B the order is manifests at A,
    // manifests at B, blobs at A, blobs at B.
    for (const auto& p : paths) {
      for (const auto& host : hosts) {
        HostRequest req = NewHostRequest(base, host, "HEAD", p);
        req.Headers.Set("Accept", kResolveAccept);
        log::Debugf("resolving {} at {}", ref, host.Host);
        auto respR = DoWithRetries(ctx, req);
        if (!respR) {
          base::Error err = respR.error();
          if (base::Is(err, ErrAuthorizationFailed())) {
            err = base::Errorf("pull access denied, repository does not exist or may require authorization: {}", base::Cause(err));
          }
          // Only the first failure is kept, so a later host's error does not hide that of the
          // preferred one.
          if (!firstErr) firstErr = err;
          log::Debugf("trying next host: {}", err);
          continue;
        }
        auto resp = std::move(*respR);
        CloseBody(*resp);

        if (resp->Status > 299) {
          // A 404 is not recorded in firstErr; another host's more telling error, or the plain
          // not-found at the end, is reported instead.
          if (resp->Status == 404) {
            log::Debugf("trying next host - response was http.StatusNotFound");
            continue;
          }
          if (resp->Status > 399) {
            if (!firstErr) firstErr = UnexpectedStatus(*resp, req.Method, req.URL());
            continue;
          }
          // Statuses 300 to 399 end the whole resolution here, while 400 and above move on to the
          // next host.
          return UnexpectedStatus(*resp, req.Method, req.URL());
        }
        int64_t size = resp->ContentLength;
        std::string contentType = ManifestMediaType(*resp);
        std::string digest = dgst;
        if (digest.empty()) {
          std::string header = resp->Headers.Get("Docker-Content-Digest");
          // The header counts only when the length is known too. With length -1 a GET is needed
          // anyway, and the digest is then computed from its body.
          if (!header.empty() && size != -1) {
            if (auto err = ValidateDigest(header); err) {
              return base::Errorf("{:q} in header not a valid digest: {}", header, base::Cause(err));
            }
            digest = header;
          }
        }
        // For a digest reference of unknown length the GET only counts bytes, and the requested
        // digest stays in the descriptor.
        if (digest.empty() || size == -1) {
          log::Debugf("no Docker-Content-Digest header, fetching manifest instead");
          HostRequest get = NewHostRequest(base, host, "GET", p);
          get.Headers.Set("Accept", kResolveAccept);
          auto getR = DoWithRetries(ctx, get);
          // Unlike a failed HEAD, a failure of this GET is returned at once, without trying the
          // remaining hosts.
          if (!getR) return getR.error();
          auto& gresp = **getR;
          if (gresp.Status > 299) {
            // Never digest an error page as if it were the manifest.
            CloseBody(gresp);
            return UnexpectedStatus(gresp, get.Method, get.URL());
          }
          contentType = ManifestMediaType(gresp);
          auto body = ReadManifestBody(gresp, contentType, digest.empty());
          CloseBody(gresp);
          if (!body) return body.error();
          size = body->Size;
          // An oversized body was not digested to its end, so digest stays empty here and the size
          // check below rejects the manifest.
          if (digest.empty() && size <= kMaxManifestSize) digest = body->Digest;
        }
        if (size > kMaxManifestSize) {
          if (!firstErr) {
            firstErr = base::Errorf("rejecting {} byte manifest for {}: {}", size, ref, base::Cause(ErrNotFound()));
          }
          continue;
        }
        oci::Descriptor desc;
        desc.MediaType = contentType;
        desc.Digest = digest;
        desc.Size = size;
        log::Debugf("resolved {} to {}", ref, desc.Digest);
        return std::make_pair(ref, desc);
      }
    }
    // Reached without an error only when every answer was a 404.
    if (!firstErr) firstErr = base::Errorf("{}: {}", ref, base::Cause(ErrNotFound()));
    return firstErr;
  }

  // The hosts are handed over unfiltered; the capability check in Resolve does not apply here.
  base::Result<std::shared_ptr<registry::Fetcher>> Fetcher(const base::Context& ctx, const std::string& ref) override {
    auto refBase = ResolveBase(opts_, ref);
    if (!refBase) return refBase.error();
    return NewDockerFetcher(std::move(*refBase));
  }

 private:
  ResolverOptions opts_;
};

}  // namespace

std::shared_ptr<Resolver> NewResolver(const ResolverOptions& opts) { return std::make_shared<DockerResolver>(opts); }

}  // namespace korvane::registry

// Registry client: resolver (reference -> root descriptor), fetcher (lazily
// opened, seekable content streams) and the Basic/Bearer authorizer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpc/client.h"
#include "oci/descriptor.h"
#include "registry/scheduler.h"

namespace korvane::registry {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Sets the Authorization header from what was learnt for the request's host.
  virtual base::Error Authorize(const base::Context& ctx, httpc::Request& req) = 0;
  // Learns from the 401 responses of one request (oldest first); an error
  // means the challenge is refused ("authorization failed" in its chain when
  // the registry rejected what we sent).
  virtual base::Error AddResponses(const base::Context& ctx, const std::vector<const httpc::Response*>& responses) = 0;
};

// Credentials callback: host -> (user, secret).
using CredentialsFunc = std::function<base::Result<std::pair<std::string, std::string>>(const std::string& host)>;

std::shared_ptr<Authorizer> NewDockerAuthorizer(std::shared_ptr<httpc::Client> client, CredentialsFunc creds);

// "authorization failed", compared by identity.
const base::Error& ErrAuthorizationFailed();
// The platform's not-found error ("not found", not-found kind).
const base::Error& ErrNotFound();
// "not implemented": an authorizer that finds no challenge it can answer
// says so with an error wrapping this one (the response then stands as is).
const base::Error& ErrNotImplemented();

enum HostCapabilities : unsigned { HostCapabilityPull = 1, HostCapabilityResolve = 2, HostCapabilityPush = 4 };

struct RegistryHostConfig {
  std::shared_ptr<httpc::Client> Client;
  std::shared_ptr<registry::Authorizer> Authorizer;
  std::string Host;
  std::string Scheme = "https";
  std::string Path = "/v2";
  unsigned Capabilities = HostCapabilityPull | HostCapabilityResolve | HostCapabilityPush;
};

using RegistryHostsFunc = std::function<base::Result<std::vector<RegistryHostConfig>>(const std::string& host)>;

struct ResolverOptions {
  RegistryHostsFunc Hosts;
  std::shared_ptr<httpc::Client> Client;
  std::shared_ptr<registry::Authorizer> Authorizer;
  bool PlainHTTP = false;
  std::function<base::Result<std::string>(const std::string&)> HostMapping;  // optional
};

// Host configuration: every host gets client/authorizer, "https" (or "http"
// with plainHTTP), "/v2", all capabilities; the default registry's domain
// maps to its API host.
RegistryHostsFunc ConfigureDefaultRegistries(std::shared_ptr<httpc::Client> client,
                                             std::shared_ptr<Authorizer> authorizer, bool plainHTTP);

// How the requests for a blob are sent. A content stream of Fetch is opened
// without a request: its first Read sends a GET, Seek closes the response and
// the next Read sends "Range: bytes=<offset>-".
struct FetchOptions {
  // Where they queue for a connection of the host.
  registry::Order Order;
  // httpc::Request::BufferLimit: what may arrive before it is read.
  size_t BufferLimit = 0;
};

// The standard fetcher of one reference: content streams by descriptor and
// ranged GETs of blobs. The program reaches it through FetcherEx
// (registry/content.h), which adds the requests of its own.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<std::unique_ptr<base::ReadSeekCloser>> Fetch(const base::Context& ctx,
                                                                    const oci::Descriptor& desc,
                                                                    const FetchOptions& opts = {}) = 0;
  // One GET of the bytes [offset, end) of the blob ("Range: bytes=offset-(end-1)"),
  // its response with the body open: 206 with a Content-Range that names
  // exactly that range, or 200 with the whole blob from a registry that does
  // not answer ranges. A 206 for any other range is a network error naming
  // both. Nothing is sent again after a cut. Fetchers that cannot do this
  // answer ErrNotImplemented().
  virtual base::Result<std::unique_ptr<httpc::Response>> FetchRange(const base::Context& ctx,
                                                                    const oci::Descriptor& desc, int64_t offset,
                                                                    int64_t end, const FetchOptions& opts = {});
};

// The standard resolver: a reference to its root descriptor, and the
// standard fetcher of a reference. The registry clients hold it inside a
// ResolverEx (registry/content.h), which keeps its options too.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Name (the reference, unchanged) and root descriptor.
  virtual base::Result<std::pair<std::string, oci::Descriptor>> Resolve(const base::Context& ctx,
                                                                        const std::string& ref) = 0;
  virtual base::Result<std::shared_ptr<registry::Fetcher>> Fetcher(const base::Context& ctx, const std::string& ref) = 0;
};

std::shared_ptr<Resolver> NewResolver(const ResolverOptions& opts);

// The client used where a host configuration names none (no custom trust,
// no proxy).
std::shared_ptr<httpc::Client> DefaultHTTPClient();

// Largest manifest the resolver accepts, in bytes.
inline constexpr int64_t kMaxManifestSize = 4 * 1048 * 1048;

}  // namespace korvane::registry

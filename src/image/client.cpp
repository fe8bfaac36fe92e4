/*
 * Assembles the registry client of one request, and holds two helpers that read an image
 * reference's host and the limit settings. The transport settings become a single HTTP client,
 * which the authorizer, the host configuration and the resolver all share; the resolver then goes
 * into the ClientImpl with the image name and the deps.
 */
#include "image/client.h"

#include "base/strings.h"

#include "httpc/client.h"
#include "httpc/proxy.h"
#include "image/impl.h"
#include "registry/reference.h"
#include "registry/resolver.h"
#include "registry/scheduler.h"

namespace korvane::image {

std::shared_ptr<Client> newDefaultClient(const RegistryAccess& transport, const std::string& image,
                                         const Deps& deps) {
  httpc::TransportOptions topts;
  topts.DialTimeoutSec = 60;
  topts.TLSHandshakeTimeoutSec = 60;
  topts.ExpectContinueTimeoutSec = 30;
  // Room for every connection the hosts' schedulers may hold open, so that
  // they are kept for the next request instead of closed.
  topts.MaxIdleConns = 2 * registry::kMaxHostConnections;
  topts.IdleConnTimeoutSec = 90;
  topts.StallTimeout = deps.RegistryStallTimeout;
  // With no extra certificates RootCAsPEM keeps its default, and BuildRootCAs is not called.
  if (!transport.RootCAs.empty()) topts.RootCAsPEM = httpc::BuildRootCAs(transport.RootCAs);
  topts.InsecureSkipVerify = transport.InsecureSkipVerify;
  if (transport.Proxy) {
    // A copy of the settings; the selector is built per request.
    topts.Proxy = [cfg = *transport.Proxy](const std::string& url) -> base::Result<std::string> {
      httpc::ProxySelector selector(cfg.HTTPProxy, cfg.HTTPSProxy, cfg.NoProxy, cfg.CGI);
      return selector.ProxyFor(url);
    };
  }
  // `topts` is moved from here, so every setting has to be made above this line.
  std::shared_ptr<httpc::Client> client = httpc::Client::New(std::move(topts));

  // Captures copies of the name and password, so the callback can outlive `transport`.
  registry::CredentialsFunc creds = [user = transport.UserName, password = transport.Password](const std::string&)
      -> base::Result<std::pair<std::string, std::string>> { return std::make_pair(user, password); };
  auto authorizer = registry::NewDockerAuthorizer(client, std::move(creds));

  auto opts = std::make_shared<registry::ResolverOptions>();
  opts->Hosts = registry::ConfigureDefaultRegistries(client, authorizer, transport.PlainHTTP);
  opts->Client = client;
  opts->Authorizer = authorizer;
  opts->PlainHTTP = transport.PlainHTTP;
  return std::make_shared<ClientImpl>(image, registry::NewResolverEx(std::move(opts)), deps);
}

// A reference that does not parse returns the parser's error unchanged.
base::Result<std::string> GetHostNameFromImageRef(const std::string& ref) {
  auto spec = registry::Parse(ref);
  if (!spec) return spec.error();
  return registry::RegistryAPIHost(spec->Hostname());
}

base::Error ParseLimits(std::string_view text, size_t& layerLookups, size_t& layersApplied) {
  // Works on copies, so an error in a later item also discards the earlier ones:
  // "layerLookups=8,other=1" changes neither count. A limit that is not named keeps its incoming
  // value: from 16 and 4, "layerLookups=8" gives 8 and 4.
  size_t lookups = layerLookups, applied = layersApplied;
  base::Error err = base::ForEachSetting(text, "limit", [&](const base::Setting& s) -> base::Error {
    uint64_t v = 0;
    if (!base::ParseDecimal(s.Value, 4096, v) || v == 0)
      return base::Errorf("limit {:q}: bad number", std::string(s.Item));
    if (s.Name == "layerLookups") lookups = static_cast<size_t>(v);
    else if (s.Name == "layersApplied") applied = static_cast<size_t>(v);
    else return base::Errorf("limit {:q}: unknown name", std::string(s.Item));
    return base::Error();
  });
  if (err) return err;
  layerLookups = lookups;
  layersApplied = applied;
  return base::Error();
}

}  // namespace korvane::image

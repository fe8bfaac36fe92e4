/*
 * Turns an image reference into requests to registry hosts and sends them. ResolveBase parses the
 * reference and settles which hosts serve it, NewHostRequest builds a request for one of those
 * hosts, and DoWithRetries sends it through doOnce until an answer is final. The HostRequest is
 * shared state between attempts: a retry may change its method, while the httpc::Request made from
 * it is new for each attempt.
 */
#include "remotes/request.h"

#include "base/log.h"
#include "remotes/auth.h"
#include "remotes/urlpath.h"

namespace korvane::remotes {

const base::Error& ErrNotFound() {
  static const base::Error e = base::NotFound("not found");
  return e;
}

// DoWithRetries looks for this error in what AddResponses returns, where it means that the 401
// goes back to the caller as the answer.
const base::Error& ErrNotImplemented() {
  static const base::Error e = base::New("not implemented");
  return e;
}

// Created on first use and then shared by the hosts that bring no client of their own.
std::shared_ptr<httpc::Client> DefaultHTTPClient() {
  static const std::shared_ptr<httpc::Client> c = httpc::Client::New({});
  return c;
}

namespace {
std::string mapHost(const std::string& host) { return host == kDefaultRegistryDomain ? kDefaultRegistryHost : host; }
}  // namespace

// The returned function holds its own references to client and authorizer, so it may outlive this
// call. It gives exactly one host for a name.
RegistryHostsFunc ConfigureDefaultRegistries(std::shared_ptr<httpc::Client> client,
                                             std::shared_ptr<Authorizer> authorizer, bool plainHTTP) {
  return [client = std::move(client), authorizer = std::move(authorizer),
          plainHTTP](const std::string& host) -> base::Result<std::vector<RegistryHostConfig>> {
    RegistryHostConfig c;
    c.client = client ? client : DefaultHTTPClient();
    c.authorizer = authorizer;
    c.host = mapHost(host);
    c.scheme = plainHTTP ? "http" : "https";
    return std::vector<RegistryHostConfig>{c};
  };
}

base::Result<RefBase> ResolveBase(const ResolverOptions& opts, const std::string& ref) {
  auto spec = Parse(ref);
  if (!spec) return spec.error();
  RefBase b;
  b.refspec = std::move(*spec);
  const std::string hostname = b.refspec.Hostname();
  const std::string& loc = b.refspec.Locator;
  // For the locator "host/a/b" the repository is "a/b"; a locator without a slash is kept whole.
  b.repository = loc.rfind(hostname + "/", 0) == 0 ? loc.substr(hostname.size() + 1) : loc;

  RegistryHostsFunc hosts = opts.hosts;
  if (!hosts) {
    auto defaults = ConfigureDefaultRegistries(opts.client, opts.authorizer, opts.plainHTTP);
    if (opts.hostMapping) {
      auto mapping = opts.hostMapping;
      // The mapping replaces only the host name; scheme, client and authorizer stay as the
      // defaults set them. It gets the name from the reference, before mapHost has touched it.
      hosts = [defaults, mapping](const std::string& host) -> base::Result<std::vector<RegistryHostConfig>> {
        auto mapped = mapping(host);
        if (!mapped) return mapped.error();
        auto list = defaults(host);
        if (!list) return list.error();
        for (auto& h : *list) h.host = *mapped;
        return list;
      };
    } else {
      hosts = defaults;
    }
  }
  auto list = hosts(hostname);
  if (!list) return list.error();
  b.hosts = std::move(*list);
  for (auto& h : b.hosts) {
    // Hosts from a caller's own function may come without a client.
    if (!h.client) h.client = DefaultHTTPClient();
  }
  return b;
}

HostRequest NewHostRequest(const RefBase& base, const RegistryHostConfig& host, const std::string& method,
                           const std::vector<std::string>& elems) {
  HostRequest r;
  r.method = method;
  r.host = host;
  std::vector<std::string> parts{"/", host.path, base.repository};
  parts.insert(parts.end(), elems.begin(), elems.end());
  // EscapePath turns '?' into "%3F" and '%' into "%25", so elems must be unescaped path pieces,
  // and a query has to be added to path afterwards.
  r.path = EscapePath(JoinPath(parts));
  r.headers.Set("User-Agent", kUserAgent);
  return r;
}

void CloseBody(httpc::Response& resp) {
  if (resp.body) (void)resp.body->Close();
}

base::Error UnexpectedStatus(const httpc::Response& resp, const std::string& method, const std::string& url) {
  return base::Errorf("unexpected status from %s request to %s: %s", method, resp.url.empty() ? url : resp.url,
                      resp.statusText);
}

namespace {

base::Result<std::unique_ptr<httpc::Response>> doOnce(const base::Context& ctx, const HostRequest& r) {
  httpc::Request req;
  req.method = r.method;
  req.url = r.URL();
  req.headers = r.headers;
  req.ctx = ctx;
  log::Tracef("do request %s %s", req.method, req.url);
  // Runs again on each attempt, so what the authorizer learned from an earlier 401 can reach the
  // next request.
  if (r.host.authorizer) {
    if (auto err = r.host.authorizer->Authorize(ctx, req); err) return base::Errorf("failed to authorize: %w", err);
  }
  auto client = r.host.client ? r.host.client : DefaultHTTPClient();
  auto resp = client->Do(req);
  if (!resp) return base::Errorf("failed to do request: %w", resp.error());
  log::Tracef("fetch response received %s %s: %s", req.method, req.url, (*resp)->statusText);
  return resp;
}

}  // namespace

base::Result<std::unique_ptr<httpc::Response>> DoWithRetries(const base::Context& ctx, HostRequest& req) {
  // Earlier responses are kept, with their bodies closed, because the authorizer is handed the
  // whole history at a 401.
  std::vector<std::unique_ptr<httpc::Response>> responses;
  for (;;) {
    auto resp = doOnce(ctx, req);
    if (!resp) return resp.error();
    responses.push_back(std::move(*resp));
    httpc::Response& last = *responses.back();

    bool retry = false;
    // The count includes the answer just received: the fifth may still lead to a sixth request,
    // whose answer is returned whatever its status.
    if (responses.size() <= 5) {
      switch (last.status) {
        case 401:
          if (req.host.authorizer) {
            std::vector<const httpc::Response*> list;
            for (const auto& r : responses) list.push_back(r.get());
            auto err = req.host.authorizer->AddResponses(ctx, list);
            if (!err) {
              retry = true;
            } else if (!base::Is(err, ErrNotImplemented())) {
              CloseBody(last);
              return err;
            }
          }
          break;
        case 405:
          if (req.method == "HEAD" && req.path.find("/manifests/") != std::string::npos) {
            // Written to the caller's req, so the method stays GET after the return, and a second
            // 405 is final.
            req.method = "GET";
            retry = true;
          }
          break;
        case 408:
        case 429:
          retry = true;
          break;
        default:
          break;
      }
    }
    if (!retry) {
      // Moved out before the vector is destroyed; the body is still open and the caller has to
      // close it.
      auto out = std::move(responses.back());
      responses.pop_back();
      return out;
    }
    CloseBody(last);
  }
}

}  // namespace korvane::remotes

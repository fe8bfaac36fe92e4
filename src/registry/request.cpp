/*
 * Turns a reference into the hosts to ask and sends requests to them. ResolveBase parses the
 * reference and builds the host list, NewHostRequest makes one request for one of those hosts, and
 * DoWithRetries sends it through SendWithRetry. That loop authorizes, sends, and reads the status
 * to decide whether to send again. It feeds 401 answers back to the authorizer, so the order of
 * authorizing, sending and reporting responses matters.
 */
#include "registry/request.h"

#include "base/log.h"
#include "registry/auth.h"
#include "base/url.h"

namespace korvane::registry {

const base::Error& ErrNotFound() {
  static const base::Error e = base::NotFound("not found");
  return e;
}

// Compared by identity in SendWithRetry: an authorizer that fails a challenge with this error can,
// if the policy says so, leave the 401 standing as the answer instead of failing the call.
const base::Error& ErrNotImplemented() {
  static const base::Error e = base::New("not implemented");
  return e;
}

std::shared_ptr<httpc::Client> DefaultHTTPClient() {
  static const std::shared_ptr<httpc::Client> c = httpc::Client::New({});
  return c;
}

RegistryHostsFunc ConfigureDefaultRegistries(std::shared_ptr<httpc::Client> client,
                                             std::shared_ptr<Authorizer> authorizer, bool plainHTTP) {
  return [client = std::move(client), authorizer = std::move(authorizer),
          plainHTTP](const std::string& host) -> base::Result<std::vector<RegistryHostConfig>> {
    RegistryHostConfig c;
    // Resolved on each call, so a null client falls back to the process-wide one only when a host
    // is looked up.
    c.Client = client ? client : DefaultHTTPClient();
    c.Authorizer = authorizer;
    c.Host = RegistryAPIHost(host);
    c.Scheme = plainHTTP ? "http" : "https";
    return std::vector<RegistryHostConfig>{c};
  };
}

base::Result<RefBase> ResolveBase(const ResolverOptions& opts, const std::string& ref) {
  auto spec = Parse(ref);
  if (!spec) return spec.error();
  RefBase b;
  b.Refspec = std::move(*spec);
  const std::string hostname = b.Refspec.Hostname();
  const std::string& loc = b.Refspec.Locator;
  // Strips the host and its slash: "docker.io/library/alpine" gives "library/alpine". The host
  // name kept for lookup is still "docker.io"; the API host is substituted later, in the host
  // list.
  b.Repository = loc.rfind(hostname + "/", 0) == 0 ? loc.substr(hostname.size() + 1) : loc;

  // A caller's own Hosts function wins outright: Client, Authorizer, PlainHTTP and HostMapping are
  // then not consulted here.
  RegistryHostsFunc hosts = opts.Hosts;
  if (!hosts) {
    auto defaults = ConfigureDefaultRegistries(opts.Client, opts.Authorizer, opts.PlainHTTP);
    if (opts.HostMapping) {
      auto mapping = opts.HostMapping;
      hosts = [defaults, mapping](const std::string& host) -> base::Result<std::vector<RegistryHostConfig>> {
        auto mapped = mapping(host);
        if (!mapped) return mapped.error();
        auto list = defaults(host);
        if (!list) return list.error();
        // The mapping is given the reference's host name, and its result replaces the API host the
        // defaults chose.
        for (auto& h : *list) h.Host = *mapped;
        return list;
      };
    } else {
      hosts = defaults;
    }
  }
  auto list = hosts(hostname);
  if (!list) return list.error();
  b.Hosts = std::move(*list);
  for (auto& h : b.Hosts) {
    if (!h.Client) h.Client = DefaultHTTPClient();
  }
  return b;
}

HostRequest NewHostRequest(const RefBase& refBase, const RegistryHostConfig& host, const std::string& method,
                           const std::vector<std::string>& elems) {
  HostRequest r;
  r.Method = method;
  r.Host = host;
  std::vector<std::string> parts{"/", host.Path, refBase.Repository};
  parts.insert(parts.end(), elems.begin(), elems.end());
  // Joined first and escaped as a whole; the leading "/" keeps the path absolute even when the
  // host's own path is empty.
  r.Path = base::EscapePath(base::JoinPath(parts));
  r.Headers.Set("User-Agent", kUserAgent);
  return r;
}

namespace {

// Stands in for a body that was closed.
class ClosedBody : public httpc::Body {
 public:
  size_t Read(std::span<uint8_t>, base::Error* err) override {
    *err = base::EOF_();
    return 0;
  }
  base::Error Close() override { return base::Error(); }
};

}  // namespace

// Leaves a reader in place of the old body, so later reads of a response kept or returned after
// this see end of file, not a null pointer.
void CloseBody(httpc::Response& resp) {
  if (resp.Body) (void)resp.Body->Close();
  resp.Body = std::make_unique<ClosedBody>();
}

base::Error UnexpectedStatus(const httpc::Response& resp, const std::string& method, const std::string& url) {
  return base::Errorf("unexpected status from {} request to {}: {}", method,
                      base::RedactURL(resp.URL.empty() ? url : resp.URL), resp.StatusText);
}

// Six requests at most, the first included. The empty last field means that no line is logged
// before a retry.
const RetryPolicy kRegistryRetry{
    6, false, true, true, false,
    [](const base::Error& err) { return base::Errorf("failed to authorize: {}", base::Cause(err)); },
    [](const base::Error& err) { return base::Errorf("failed to do request: {}", base::Cause(err)); }, ""};
// Null wrappers hand authorization and send errors back unchanged.
const RetryPolicy kChallengeRetry{5, true, false, false, true, nullptr, nullptr,
                                  "Retry fetch request with response to challenge."};

// Changes req as it goes: its context is set, and its method may turn from HEAD to GET. A non-null
// response can carry any status; judging it is left to the caller.
base::Result<std::unique_ptr<httpc::Response>> SendWithRetry(const base::Context& ctx, httpc::Client& client,
                                                             Authorizer* authorizer, httpc::Request& req,
                                                             const RetryPolicy& policy, const Order& order) {
  auto wrap = [](base::Error (*failed)(const base::Error&), const base::Error& err) { return failed ? failed(err) : err; };
  req.Ctx = ctx;
  std::vector<std::unique_ptr<httpc::Response>> responses;
  for (int sent = 1;; ++sent) {
    // Runs before each send, not just the first, so that what AddResponses took from a 401 can go
    // into the next try.
    if (authorizer) {
      if (auto err = authorizer->Authorize(ctx, req)) return wrap(policy.AuthorizeFailed, err);
    }
    log::Tracef("do request {} {}", req.Method, base::RedactURL(req.URL));
    auto resp = SendScheduled(ctx, client, req, order);
    if (!resp) {
      if (policy.ContextErrorWins && ctx.Done()) return ctx.Err();
      return wrap(policy.SendFailed, resp.error());
    }
    log::Tracef("fetch response received {} {}: {}", req.Method, base::RedactURL(req.URL), (*resp)->StatusText);
    responses.push_back(std::move(*resp));
    httpc::Response& last = *responses.back();

    const bool lastAllowed = sent >= policy.MaxRequests;
    bool again = false;
    if (!lastAllowed || policy.ChallengeOnLastRequest) {
      switch (last.Status) {
        case 401:
          if (authorizer) {
            // The whole history, oldest first, lets the authorizer tell a first challenge from a
            // repeated one. The pointers are borrowed from responses, and earlier entries have
            // their bodies closed already.
            std::vector<const httpc::Response*> list;
            for (const auto& r : responses) list.push_back(r.get());
            auto err = authorizer->AddResponses(ctx, list);
            if (!err) {
              again = true;
            } else if (!policy.UnsupportedChallengeStands || !base::Is(err, ErrNotImplemented())) {
              CloseBody(last);
              return err;
            }
          }
          if (again && *policy.RetryLine) log::Debugf("{}", policy.RetryLine);
          break;
        case 405:
          // Since the method is now GET, a second 405 does not match and is returned.
          if (policy.ResendThrottled && req.Method == "HEAD" && req.URL.find("/manifests/") != std::string::npos) {
            req.Method = "GET";
            again = true;
          }
          break;
        case 408:
          again = policy.ResendThrottled;
          break;
        default:
          break;
      }
    }
    if (!again) return std::move(responses.back());
    CloseBody(last);
    // Reached when the last permitted answer still asked for a resend: the caller gets its status,
    // but with a closed body.
    if (lastAllowed) return std::move(responses.back());
  }
}

base::Result<std::unique_ptr<httpc::Response>> DoWithRetries(const base::Context& ctx, HostRequest& r) {
  httpc::Request req;
  req.Method = r.Method;
  req.URL = r.URL();
  req.Headers = r.Headers;
  req.BufferLimit = r.BufferLimit;
  auto client = r.Host.Client ? r.Host.Client : DefaultHTTPClient();
  auto resp = SendWithRetry(ctx, *client, r.Host.Authorizer.get(), req, kRegistryRetry, r.Order);
  // Copied back even on failure, so the caller sees GET if a HEAD was replaced.
  r.Method = req.Method;
  return resp;
}

}  // namespace korvane::registry

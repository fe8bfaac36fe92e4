// Basic and Bearer (token) authorization for registry requests.
//
// What is learnt from a host's challenge is kept per host in a handler. A
// Bearer handler fetches one token per set of scopes from the realm named
// by the challenge and reuses it until it expires. The authorizer's map of
// handlers, each handler's token map and each token entry have their own
// locks, which are never held together.


#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "base/jsonread.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "registry/auth.h"
#include "registry/scheduler.h"
#include "registry/resolver.h"
#include "base/url.h"

namespace korvane::registry {

// The static is built once, on first use, even when several threads arrive together. Failures
// below wrap it through base::Cause, so a refused authorization can be told from other errors
// whatever the message says.
const base::Error& ErrAuthorizationFailed() {
  static const base::Error e = base::Classified("authorization failed", base::ErrorClass::Authorization);
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Accepts the characters of an HTTP token. The casts matter where char is signed: a byte such as
// 0xE9 would be negative, whereas as unsigned it falls in the range at or above 0x7f that is
// refused.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// scheme [param=value|"quoted value"] *(, param=value)
Challenge ParseValueAndParams(std::string_view h) {
  Challenge c;
  size_t i = 0;
  while (i < h.size() && IsSpace(h[i])) ++i;
  size_t start = i;
  while (i < h.size() && IsTokenChar(h[i])) ++i;
  c.Scheme = base::ToLower(h.substr(start, i - start));
  while (i < h.size()) {
    while (i < h.size() && (IsSpace(h[i]) || h[i] == ',')) ++i;
    size_t ks = i;
    while (i < h.size() && IsTokenChar(h[i])) ++i;
    std::string key = base::ToLower(h.substr(ks, i - ks));
    while (i < h.size() && IsSpace(h[i])) ++i;
    // This is also what guarantees that the loop ends: a character that is neither a token
    // character, a space nor a comma yields an empty key and would otherwise be met again on each
    // pass.
    if (key.empty() || i >= h.size() || h[i] != '=') break;
    ++i;
    while (i < h.size() && IsSpace(h[i])) ++i;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      bool closed = false;
      while (i < h.size()) {
        char ch = h[i++];
        // A backslash takes the next character literally, so "a\"b" is read as a"b and the inner
        // quote does not end the value.
        if (ch == '\\' && i < h.size()) {
          value += h[i++];
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          value += ch;
        }
      }
      // A value whose closing quote never came is dropped, not stored cut short. Parameters before
      // it are kept.
      if (!closed) break;
    } else {
      size_t vs = i;
      while (i < h.size() && IsTokenChar(h[i])) ++i;
      value = std::string(h.substr(vs, i - vs));
    }
    // A key given twice keeps its last value.
    c.Params[key] = value;
    while (i < h.size() && IsSpace(h[i])) ++i;
    if (i < h.size() && h[i] != ',') break;
  }
  return c;
}

// Gives the key of the handler map, for Authorize and AddResponses alike. A URL that cannot be
// split gives an empty string.
std::string HostOf(const std::string& url) {
  auto p = base::SplitURL(url);
  return p ? p->HostPort() : std::string();
}

// Headers are left out of the comparison on purpose: a request sent again with another
// Authorization header still counts as the same one.
bool SameRequest(const httpc::Response& a, const httpc::Response& b) {
  return a.Request.Method == b.Request.Method && a.Request.URL == b.Request.URL;
}

// The scheme must be passed in lower case, because the header is lowercased before the comparison.
// The added space keeps a longer scheme name with the same beginning from matching.
bool SentScheme(const httpc::Response& r, std::string_view scheme) {
  std::string v = base::ToLower(r.Request.Headers.Get("Authorization"));
  return v.rfind(std::string(scheme) + " ", 0) == 0;
}

// Mu is held for the whole fetch, not just for the fields. An empty Token means that nothing has
// been fetched yet, and Expires has no meaning until then.
struct TokenEntry {
  std::mutex Mu;
  std::string Token;
  Clock::time_point Expires;
};

// All fields but Tokens are filled in before the handler enters the authorizer's map and are not
// written afterwards, which is why they are read without a lock. Only Tokens needs Mu. A change to
// the others must go through a new handler.
struct Handler {
  std::string Scheme;  // "basic" or "bearer"
  std::string Username, Secret;
  std::string Realm, Service;
  std::vector<std::string> Scopes;  // from the challenge
  bool RegistryTLS = false;         // the challenge came over HTTPS

  std::mutex Mu;
  std::map<std::string, std::shared_ptr<TokenEntry>> Tokens;  // by joined scopes
};

// Authorize only applies what AddResponses has stored. Until a host has answered with a challenge,
// its requests pass through unchanged; afterwards each one gets a Basic header or a Bearer token
// from the host's handler.
class DockerAuthorizer : public Authorizer {
 public:
  // The client serves only the token requests to the realm. A null one is replaced by a client
  // with default options.
  DockerAuthorizer(std::shared_ptr<httpc::Client> client, CredentialsFunc creds)
      : client_(client ? std::move(client) : httpc::Client::New({})), creds_(std::move(creds)) {}

  base::Error Authorize(const base::Context& ctx, httpc::Request& req) override {
    std::shared_ptr<Handler> h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = handlers_.find(HostOf(req.URL));
      if (it == handlers_.end()) return base::Error();
      // The copied pointer keeps the handler alive if another task drops it from the map
      // meanwhile, and lets mu_ go before BearerToken may wait for the network.
      h = it->second;
    }
    if (h->Scheme == "basic") {
      req.Headers.Set("Authorization", "Basic " + base::Base64Encode(h->Username + ":" + h->Secret));
      return base::Error();
    }
    auto token = BearerToken(ctx, *h, RepositoryScopeOf(req.URL));
    if (!token) return token.error();
    req.Headers.Set("Authorization", "Bearer " + *token);
    return base::Error();
  }

  // Takes the answers received so far, the newest last, and learns from the newest. An empty error
  // means that a handler for the host was in place and the request is worth sending again.
  // Challenges are tried in header order, and a bearer challenge settles the matter whatever
  // follows it.
  base::Error AddResponses(const base::Context& ctx,
                           const std::vector<const httpc::Response*>& responses) override {
    if (responses.empty()) return base::Errorf("no responses: {}", base::Cause(ErrNotImplemented()));
    const httpc::Response& last = *responses.back();
    const std::string host = HostOf(last.URL.empty() ? last.Request.URL : last.URL);
    const size_t n = responses.size();
    const bool repeated = n > 1 && SameRequest(*responses[n - 2], last);

    for (const Challenge& c : ParseAuthHeader(last.Headers)) {
      if (c.Scheme == "bearer") {
        auto errIt = c.Params.find("error");
        // An error named by the server discards the handler together with its tokens. The first
        // time, the code goes on to build a new handler from this challenge; if the same request
        // had already been answered just before, it gives up with the server's text.
        if (errIt != c.Params.end() && !errIt->second.empty()) {
          Drop(host);
          if (repeated) return base::Errorf("server message: {}: {}", errIt->second, base::Cause(ErrAuthorizationFailed()));
        } else if (SentScheme(last, "bearer")) {
          // The token we sent was refused: a fresh one once, then give up.
          Drop(host);
          // Both of the last two attempts must have carried a token. Say request 1 goes out bare,
          // 2 with a cached token and 3 with a fresh one, all refused: after 2 the handler is
          // rebuilt, since 1 had no token, and after 3 the error is returned.
          if (repeated && SentScheme(*responses[n - 2], "bearer")) {
            return base::Errorf("{}: registry refused the token", base::Cause(ErrAuthorizationFailed()));
          }
        }
        {
          std::lock_guard<std::mutex> lk(mu_);
          // A handler still here was not dropped above, so this request went out without its
          // token, perhaps because another task stored it meanwhile. It is kept with the tokens it
          // holds. The lock ends with this block, since mu_ is taken again below and must not be
          // held during creds_.
          if (handlers_.count(host)) return base::Error();
        }
        auto h = std::make_shared<Handler>();
        h->Scheme = "bearer";
        auto realm = c.Params.find("realm");
        if (realm == c.Params.end() || realm->second.empty()) {
          return base::New("no realm specified for token auth challenge");
        }
        auto parts = base::SplitURL(realm->second);
        if (!parts || (parts->Scheme != "http" && parts->Scheme != "https")) {
          return base::Errorf("invalid token auth challenge realm: {:q}", base::RedactURL(realm->second));
        }
        h->Realm = realm->second;
        auto origin = base::SplitURL(last.URL.empty() ? last.Request.URL : last.URL);
        // Remembered for FetchToken, which uses it to decide whether a plain HTTP realm may
        // receive credentials.
        h->RegistryTLS = origin && origin->Scheme == "https";
        if (auto s = c.Params.find("service"); s != c.Params.end()) h->Service = s->second;
        if (auto s = c.Params.find("scope"); s != c.Params.end()) {
          size_t i = 0;
          const std::string& v = s->second;
          while (i < v.size()) {
            size_t j = v.find(' ', i);
            if (j == std::string::npos) j = v.size();
            // Runs of spaces yield empty pieces, which are skipped.
            if (j > i) h->Scopes.push_back(v.substr(i, j - i));
            i = j + 1;
          }
        }
        // Credentials are optional for a bearer challenge: without the callback, or with an empty
        // secret, the token is asked for anonymously. A failing callback ends the attempt.
        if (creds_) {
          auto cr = creds_(host);
          if (!cr) return cr.error();
          h->Username = cr->first;
          h->Secret = cr->second;
        }
        std::lock_guard<std::mutex> lk(mu_);
        handlers_.emplace(host, std::move(h));  // another task may have been first: keep its handler
        return base::Error();
      }
      // Without a credentials callback a basic challenge is passed over, and the next one gets its
      // turn.
      if (c.Scheme == "basic" && creds_) {
        // The same credentials would be refused again, so there is no second attempt as there is
        // for tokens.
        if (SentScheme(last, "basic")) {
          Drop(host);
          return base::Errorf("{}: basic auth credentials rejected", base::Cause(ErrAuthorizationFailed()));
        }
        auto cr = creds_(host);
        if (!cr) return cr.error();
        if (cr->first.empty() || cr->second.empty()) {
          return base::Errorf("{}: no basic auth credentials", base::Cause(ErrAuthorizationFailed()));
        }
        auto h = std::make_shared<Handler>();
        h->Scheme = "basic";
        h->Username = cr->first;
        h->Secret = cr->second;
        std::lock_guard<std::mutex> lk(mu_);
        // Unlike the bearer case, this replaces a handler already stored for the host.
        handlers_[host] = std::move(h);
        return base::Error();
      }
    }
    // Reached when there was no basic or bearer challenge, or only basic ones and no credentials
    // callback.
    return base::Errorf("failed to find supported auth scheme: {}", base::Cause(ErrNotImplemented()));
  }

 private:
  void Drop(const std::string& host) {
    std::lock_guard<std::mutex> lk(mu_);
    handlers_.erase(host);
  }

  // The challenge's scopes and the one derived from the request are merged in a set, which sorts
  // them and removes duplicates. The same scopes in another order therefore give the same key and
  // share one token.
  base::Result<std::string> BearerToken(const base::Context& ctx, Handler& h, const std::string& requestScope) {
    std::set<std::string> scopeSet(h.Scopes.begin(), h.Scopes.end());
    if (!requestScope.empty()) scopeSet.insert(requestScope);
    std::vector<std::string> scopes(scopeSet.begin(), scopeSet.end());
    std::string key;
    for (const auto& s : scopes) key += s + " ";

    std::shared_ptr<TokenEntry> entry;
    {
      // The handler's lock covers only the map lookup. Waiting happens on the entry's own lock, so
      // fetches for different scope sets do not hold each other up.
      std::lock_guard<std::mutex> lk(h.Mu);
      auto& e = h.Tokens[key];
      if (!e) e = std::make_shared<TokenEntry>();
      entry = e;
    }
    std::lock_guard<std::mutex> lk(entry->Mu);  // one fetch per scope set; the others wait for it
    // Checked after the lock is taken, so tasks that waited for a fetch find its token here. If
    // that fetch failed, the entry is unchanged and the next waiter tries for itself.
    if (!entry->Token.empty() && Clock::now() < entry->Expires) return entry->Token;
    auto fetched = FetchToken(ctx, h, scopes);
    if (!fetched) return fetched.error();
    entry->Token = fetched->first;
    entry->Expires = Clock::now() + std::chrono::seconds(fetched->second);
    return entry->Token;
  }

  // Token and its lifetime in seconds.
  base::Result<std::pair<std::string, int64_t>> FetchToken(const base::Context& ctx, const Handler& h,
                                                            const std::vector<std::string>& scopes) {
    // Only the secret decides: a username without one is not sent.
    const bool anonymous = h.Secret.empty();
    auto failed = [anonymous](const base::Error& err) {
      return anonymous ? base::Errorf("failed to fetch anonymous token: {}", base::Cause(err))
                       : base::Errorf("failed to fetch token: {}", base::Cause(err));
    };
    if (!anonymous && h.RegistryTLS && h.Realm.rfind("http://", 0) == 0) {
      // Credentials never go out in clear because a TLS registry named a plain realm.
      return failed(base::Errorf("refusing to send credentials to plain HTTP token realm {}", base::RedactURL(h.Realm)));
    }

    std::string query;
    // Each scope gets a parameter of its own. Scopes s1 and s2 with service x give
    // scope=s1&scope=s2&service=x.
    for (const auto& s : scopes) query += (query.empty() ? "" : "&") + std::string("scope=") + base::QueryEscape(s);
    if (!h.Service.empty()) query += (query.empty() ? "" : "&") + std::string("service=") + base::QueryEscape(h.Service);
    httpc::Request req;
    req.Method = "GET";
    req.URL = h.Realm;
    if (!query.empty()) req.URL += (h.Realm.find('?') == std::string::npos ? "?" : "&") + query;
    req.Ctx = ctx;
    req.Headers.Set("User-Agent", kUserAgent);
    if (!anonymous) req.Headers.Set("Authorization", "Basic " + base::Base64Encode(h.Username + ":" + h.Secret));
    log::Debugf("fetching token from {}", base::RedactURL(req.URL));

    auto resp = SendScheduled(ctx, *client_, req, Order{});
    if (!resp) return failed(resp.error());
    auto& r = **resp;
    base::CloseOnExit closer(*r.Body);
    if (r.Status < 200 || r.Status >= 400) {
      base::Error err;
      // Only these two statuses count as a refused authorization; others stay plain failures.
      if (r.Status == 401 || r.Status == 403) {
        err = base::Errorf("unexpected status from GET request to {}: {}: {}", base::RedactURL(req.URL), r.StatusText,
                           base::Cause(ErrAuthorizationFailed()));
      } else {
        err = base::Errorf("unexpected status from GET request to {}: {}", base::RedactURL(req.URL), r.StatusText);
      }
      return failed(err);
    }
    std::string body;
    uint8_t buf[16384];
    // Bounds the memory an answer can take: reading stops once the body has passed 1 MiB, at most
    // one buffer beyond it. Bytes are appended before the error is looked at, because a read may
    // deliver data together with the end.
    while (body.size() <= (1 << 20)) {
      base::Error e;
      size_t got = r.Body->Read(buf, &e);
      body.append(reinterpret_cast<const char*>(buf), got);
      if (e) {
        if (base::IsEOF(e)) break;
        return failed(e);
      }
    }
    struct TokenResponse {
      std::string Token, AccessToken;
      int64_t ExpiresIn = 0;
    } doc;
    bool isObject = false;
    auto target = base::json::Object(
        doc, {.Type = "struct tokenResponse", .What = "tokenResponse"},
        [](base::json::Fields& f, TokenResponse& tr) {
          f.Add("token", tr.Token).Add("access_token", tr.AccessToken).Add("expires_in", tr.ExpiresIn);
        },
        &isObject);
    base::Error typeErr;
    base::Error bad = base::json::Read(body, *target, {}, &typeErr);
    // The isObject flag catches a document that reads without error but is not an object.
    if (bad || !isObject) {
      return failed(base::Errorf("unable to decode token response: {}", base::Cause(bad ? bad : base::New("not an object"))));
    }
    if (typeErr) return failed(typeErr);
    std::string token = doc.Token, accessToken = doc.AccessToken;
    int64_t expiresIn = doc.ExpiresIn;
    // When both fields are present, access_token wins over token.
    if (!accessToken.empty()) token = accessToken;
    if (token.empty()) {
      return failed(base::New("authorization server did not include a token in the response"));
    }
    // Tokens without a stated lifetime last 60 seconds.
    if (expiresIn <= 0) expiresIn = 60;
    return std::make_pair(token, expiresIn);
  }

  std::shared_ptr<httpc::Client> client_;
  CredentialsFunc creds_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>> handlers_;  // by host
};

}  // namespace

// Each header value gives at most one challenge, and the order is kept because AddResponses
// follows it.
std::vector<Challenge> ParseAuthHeader(const httpc::Headers& headers) {
  std::vector<Challenge> out;
  for (const auto& v : headers.Values("WWW-Authenticate")) {
    Challenge c = ParseValueAndParams(v);
    if (c.Scheme == "basic" || c.Scheme == "bearer") out.push_back(std::move(c));
  }
  return out;
}

// For /v2/lib/app/manifests/latest the marker is found at index 11, so the seven characters from
// index 4 give repository:lib/app:pull. An empty result means that BearerToken uses the
// challenge's scopes alone.
std::string RepositoryScopeOf(const std::string& url) {
  auto p = base::SplitURL(url);
  if (!p) return "";
  const std::string& path = p->Path;
  if (path.rfind("/v2/", 0) != 0) return "";
  size_t end = std::string::npos;
  for (const char* marker : {"/manifests/", "/blobs/", "/tags/"}) {
    size_t i = path.rfind(marker);
    // The rightmost marker wins, so a repository name may itself contain such a word:
    // /v2/a/blobs/b/manifests/x has markers at 5 and 13 and yields a/blobs/b.
    if (i != std::string::npos && i > 3 && (end == std::string::npos || i > end)) end = i;
  }
  if (end == std::string::npos) {
    // ".../manifests" with an empty object
    for (const char* marker : {"/manifests", "/blobs"}) {
      std::string_view m(marker);
      // The 4 stands for the leading /v2/, and the strict comparison demands at least one
      // character of name: /v2/a/manifests passes with 15 over 14, /v2/manifests does not.
      if (path.size() > m.size() + 4 && path.compare(path.size() - m.size(), m.size(), m) == 0) {
        end = path.size() - m.size();
      }
    }
  }
  // An end of 4 means an empty name, as in /v2//blobs/x.
  if (end == std::string::npos || end <= 4) return "";
  return "repository:" + path.substr(4, end - 4) + ":pull";
}

std::shared_ptr<Authorizer> NewDockerAuthorizer(std::shared_ptr<httpc::Client> client, CredentialsFunc creds) {
  return std::make_shared<DockerAuthorizer>(std::move(client), std::move(creds));
}

}  // namespace korvane::registry

/*
 * Decides for each request URL whether it goes through a proxy or direct. The constructor parses
 * the settings once into lower-case matchers, which the const methods then only read. ProxyFor
 * picks the proxy by URL scheme and lets UseProxy veto it by host and port.
 */
#include "httpc/proxy.h"

#include <cctype>
#include <cstring>

#include "base/strings.h"
#include "base/url.h"

namespace korvane::httpc {

namespace {


// A proxy setting as a URL: taken as is when it has a scheme and a host,
// else read again with "http://" in front; nullopt when neither works.
std::optional<std::string> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (base::SplitURL(value)) return value;
  std::string withScheme = "http://" + value;
  if (base::SplitURL(withScheme)) return withScheme;
  return std::nullopt;
}

// Splits a no-proxy entry into host and port: "host:port", "[v6]:port" (a
// bracketed IPv6 address keeps its colons).
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  // "[::1]:80" gives host "::1" and port "80"; "[::1]" without a port returns false.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return host.find(':') == std::string::npos;  // bare IPv6 needs brackets
}

}  // namespace

const base::Error& ErrCGIProxyRefused() {
  static const base::Error e = base::New("refusing to use HTTP_PROXY value in CGI environment");
  return e;
}

ProxySelector::ProxySelector(const std::string& httpProxy, const std::string& httpsProxy,
                             const std::string& noProxy, bool cgi)
    : httpProxy_(ParseProxy(httpProxy)), httpsProxy_(ParseProxy(httpsProxy)), cgi_(cgi) {
  size_t start = 0;
  // After a trailing comma start equals the size, which gives one more, empty entry that is
  // skipped; size() + 1 ends the loop.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string p = base::ToLower(base::TrimSpace(noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (p.empty()) continue;
    // "*" overrides the whole list: matchers gathered so far are dropped and later entries are not
    // read.
    if (p == "*") {
      matchAll_ = true;
      ipMatchers_.clear();
      domainMatchers_.clear();
      return;
    }
    if (auto cidr = base::ParseCIDR(p)) {
      ipMatchers_.push_back({cidr, base::IP(), ""});
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;  // ":80" and the like: malformed
    } else {
      // SplitHostPort may have filled both strings before returning false: "::1" leaves ":" and
      // "1" in them.
      phost = p;
      pport.clear();
    }
    if (auto ip = base::IP::Parse(phost)) {
      ipMatchers_.push_back({std::nullopt, *ip, pport});
      continue;
    }
    // "*.example.com" turns into ".example.com" and matches subdomains only; plain "example.com"
    // gets the same suffix, but with matchHost set it matches itself too.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    domainMatchers_.push_back({phost, pport, matchHost});
  }
}

bool ProxySelector::UseProxy(const std::string& hostIn, const std::string& port) const {
  // Local hosts go direct whatever the settings say. The comparison is exact, so it relies on
  // ProxyFor passing the host in lower case.
  if (hostIn == "localhost") return false;
  const std::optional<base::IP> ip = base::IP::Parse(hostIn);
  if (ip && ip->IsLoopback()) return false;
  if (matchAll_) return false;
  std::string host = base::ToLower(base::TrimSpace(hostIn));
  if (ip) {
    for (const auto& m : ipMatchers_) {
      if (m.Net) {
        if (m.Net->Contains(*ip)) return false;
      } else if (m.IP == *ip && (m.Port.empty() || m.Port == port)) {
        return false;
      }
    }
  }
  for (const auto& m : domainMatchers_) {
    // The dot that starts the suffix keeps "notexample.com" from matching ".example.com".
    bool suffix = host.size() >= m.Suffix.size() &&
                  host.compare(host.size() - m.Suffix.size(), m.Suffix.size(), m.Suffix) == 0;
    if (suffix || (m.MatchHost && host == m.Suffix.substr(1))) {
      // An entry for another port does not decide; the search goes on with the next one.
      if (m.Port.empty() || m.Port == port) return false;
    }
  }
  return true;
}

base::Result<std::string> ProxySelector::ProxyFor(const std::string& url) const {
  auto u = base::SplitURL(url);
  if (!u) return std::string();  // host and port cannot be told: direct
  const std::optional<std::string>* proxy = nullptr;
  if (u->Scheme == "https") {
    proxy = &httpsProxy_;
  } else if (u->Scheme == "http") {
    proxy = &httpProxy_;
    // Comes before the exclusions, so in CGI mode an "http" URL is refused even if noProxy lists
    // its host.
    if (*proxy && cgi_) return ErrCGIProxyRefused();
  }
  if (!proxy || !*proxy) return std::string();
  std::string port = u->PortOrDefault();
  if (port.empty()) return std::string();
  if (!UseProxy(base::ToLower(u->Host), port)) return std::string();
  return **proxy;
}

}  // namespace korvane::httpc

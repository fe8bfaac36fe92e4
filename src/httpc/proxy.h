// Proxy choice from explicit HTTP_PROXY / HTTPS_PROXY / NO_PROXY style
// settings (never from the process environment).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace korvane::httpc {

class ProxySelector {
 public:
  // httpProxy / httpsProxy: proxy for "http" / "https" URLs ("" = direct); a
  // value without scheme is read as "http://<value>", one that does not
  // parse either way is ignored. noProxy: comma-separated exclusions ("*",
  // CIDR, IP[:port], [IPv6]:port, name[:port], .name, *.name). cgi: refuse
  // to proxy "http" URLs through httpProxy.
  ProxySelector(const std::string& httpProxy, const std::string& httpsProxy,
                const std::string& noProxy, bool cgi);

  // The proxy URL for a request URL, "" for a direct connection, or the
  // refusal error in CGI mode.
  base::Result<std::string> ProxyFor(const std::string& url) const;

 private:
  struct IPMatch {
    std::optional<base::IPNet> Net;  // a prefix; else the exact address
    base::IP IP;
    std::string Port;  // of an exact address; "" for any
  };
  struct DomainMatch {
    std::string Suffix;  // ".example.com"
    std::string Port;
    bool MatchHost;  // "example.com" itself matches too
  };
  bool UseProxy(const std::string& host, const std::string& port) const;

  std::optional<std::string> httpProxy_, httpsProxy_;
  bool cgi_;
  bool matchAll_ = false;
  std::vector<IPMatch> ipMatchers_;
  std::vector<DomainMatch> domainMatchers_;
};

// The refusal of an HTTP proxy in CGI mode.
const base::Error& ErrCGIProxyRefused();

}  // namespace korvane::httpc

// Requests of the resolver and fetcher to one registry host, with the
// re-sending rules after challenges and throttling answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"
#include "remotes/reference.h"
#include "remotes/resolver.h"

namespace korvane::remotes {

// What the resolver and its fetchers know about a reference.
struct RefBase {
  Spec refspec;
  std::string repository;  // locator without the host
  std::vector<RegistryHostConfig> hosts;
};

base::Result<RefBase> ResolveBase(const ResolverOptions& opts, const std::string& ref);

struct HostRequest {
  std::string method;
  std::string path;  // path (and query) below the host
  httpc::Headers headers;
  RegistryHostConfig host;

  std::string URL() const { return host.scheme + "://" + host.host + path; }
};

// A request for "<api path>/<repository>/<elements...>" with our User-Agent.
HostRequest NewHostRequest(const RefBase& base, const RegistryHostConfig& host, const std::string& method,
                           const std::vector<std::string>& elems);

// Sends the request, re-sending it (up to six requests in all) after a 401
// the authorizer answers, a 408 or 429, or a 405 to a HEAD of a manifest
// (then as GET).
base::Result<std::unique_ptr<httpc::Response>> DoWithRetries(const base::Context& ctx, HostRequest& req);

// Closes a response body, ignoring the error (the body was not wanted).
void CloseBody(httpc::Response& resp);

// "unexpected status from GET request to <url>: 404 Not Found"
base::Error UnexpectedStatus(const httpc::Response& resp, const std::string& method, const std::string& url);

}  // namespace korvane::remotes

// Requests of the resolver and fetcher to one registry host, with the
// re-sending rules after challenges and throttling answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"
#include "registry/reference.h"
#include "registry/resolver.h"
#include "registry/scheduler.h"

namespace korvane::registry {

// What the resolver and its fetchers know about a reference.
struct RefBase {
  Spec Refspec;
  std::string Repository;  // locator without the host
  std::vector<RegistryHostConfig> Hosts;
};

base::Result<RefBase> ResolveBase(const ResolverOptions& opts, const std::string& ref);

struct HostRequest {
  std::string Method;
  std::string Path;  // path (and query) below the host
  httpc::Headers Headers;
  RegistryHostConfig Host;
  // Where it queues for a connection of the host.
  registry::Order Order;
  // httpc::Request::BufferLimit (a range fetched ahead of its reader).
  size_t BufferLimit = 0;

  std::string URL() const { return Host.Scheme + "://" + Host.Host + Path; }
};

// A request for "<api path>/<repository>/<elements...>" with our User-Agent.
HostRequest NewHostRequest(const RefBase& refBase, const RegistryHostConfig& host, const std::string& method,
                           const std::vector<std::string>& elems);

// When a request is sent again, and how its failures read. The one retry
// loop (SendWithRetry) serves the two policies below.
struct RetryPolicy {
  int MaxRequests;  // requests in all, the first one included
  // A 401 of the last allowed request still goes to the authorizer; when it
  // takes the challenge, that response is returned with its body closed.
  bool ChallengeOnLastRequest;
  // An authorizer that finds no challenge it supports (ErrNotImplemented)
  // leaves the 401 as the answer instead of failing the call.
  bool UnsupportedChallengeStands;
  // 408 is sent again at once, a 405 to a HEAD of a manifest again as GET
  // (429 and 5xx answers are sent again by SendScheduled, as the registry
  // asks).
  bool ResendThrottled;
  // A transport failure while the context is done reads as the context's
  // error.
  bool ContextErrorWins;
  // What an authorizer failure and a transport failure read as (null: the
  // error as it is), and the debug line before a challenge's answer is sent
  // ("": none).
  base::Error (*AuthorizeFailed)(const base::Error& err);
  base::Error (*SendFailed)(const base::Error& err);
  const char* RetryLine;
};

// The registry client's own requests (resolver, fetcher): up to six.
extern const RetryPolicy kRegistryRetry;
// The program's own manifest and HEAD requests: up to five, only after a
// challenge.
extern const RetryPolicy kChallengeRetry;

// Sends req with client through its host's scheduler (SendScheduled, in
// `order`), authorized by authorizer (may be null), and sends it again as
// policy says. The last response is returned with its body open, except as
// ChallengeOnLastRequest says; every earlier one is closed. A 405 re-sent as
// GET leaves req.Method "GET".
base::Result<std::unique_ptr<httpc::Response>> SendWithRetry(const base::Context& ctx, httpc::Client& client,
                                                             Authorizer* authorizer, httpc::Request& req,
                                                             const RetryPolicy& policy, const Order& order = {});

// A HostRequest sent with SendWithRetry and kRegistryRetry.
base::Result<std::unique_ptr<httpc::Response>> DoWithRetries(const base::Context& ctx, HostRequest& req);

// Closes a response body, ignoring the error (the body was not wanted); the
// response then holds a body that reads as empty.
void CloseBody(httpc::Response& resp);

// "unexpected status from GET request to <url>: 404 Not Found"
base::Error UnexpectedStatus(const httpc::Response& resp, const std::string& method, const std::string& url);

}  // namespace korvane::registry

// Authorization challenges ("WWW-Authenticate") and helpers of the authorizer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "httpc/client.h"

namespace korvane::registry {

struct Challenge {
  std::string Scheme;                         // lower case: "basic", "bearer", ...
  std::map<std::string, std::string> Params;  // keys in lower case
};

// One challenge per "WWW-Authenticate" header line; schemes other than
// Basic and Bearer are left out.
std::vector<Challenge> ParseAuthHeader(const httpc::Headers& headers);

// "repository:<path>:pull" for a registry API URL (/v2/<path>/manifests/...,
// /v2/<path>/blobs/...), or "" when the URL names no repository.
std::string RepositoryScopeOf(const std::string& url);

// The User-Agent of the registry client's own requests.
inline constexpr const char* kUserAgent = "korvane/0.1";

}  // namespace korvane::registry

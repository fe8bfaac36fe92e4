// Request routing: clean-path redirects, exact paths, 404 and 405.
#pragma once

#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/http.h"
#include "api/server.h"

namespace korvane::api {

// The router with the six API routes and the profiling prefix; the handlers
// reach the subsystems through services, which must outlive the router.
Handler SetupHTTPHandlers(const Services& services);

// The service's kinds of work, each with threads of its own, so that no
// kind waits behind another (a disk or network request never waits behind
// pulls): "resolve" (/image/resolve), "pull" (/image/pulllayers) and "other"
// (everything else).
std::vector<Lane> ServiceLanes();

// Lexical path cleaning; a trailing slash is kept.
std::string CleanPath(const std::string& p);

// Profiling pages below "/debug/pprof/".
void ServeProfiling(ResponseWriter& w, const Request& r);

}  // namespace korvane::api

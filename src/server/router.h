// Request routing: clean-path redirects, exact paths, 404 and 405.
#pragma once

#include <string>

#include "server/http.h"

namespace korvane::server {

// The router with the six API routes and the profiling prefix.
Handler SetupHTTPHandlers();

// Lexical path cleaning; a trailing slash is kept.
std::string CleanPath(const std::string& p);

// Profiling pages below "/debug/pprof/".
void ServeProfiling(ResponseWriter& w, const Request& r);

}  // namespace korvane::server

/*
 * Picks the answer to a request from its path. Route compares the path with its cleaned form first
 * and redirects when they differ, so the exact match in kRoutes and the profiling prefix test see
 * only clean paths. What matches neither gets a 404.
 */
#include "server/router.h"

#include <vector>

#include "server/handlers.h"

namespace korvane::server {

// For "/a//b/../c/" the empty pieces are skipped and ".." drops b, which leaves "/a/c", and the
// kept slash makes it "/a/c/". A ".." at the root drops nothing.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string path = p[0] == '/' ? p : "/" + p;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  if (out.empty()) out = "/";
  // A trailing slash stays.
  if (path.size() > 1 && path.back() == '/' && out != "/") out += "/";
  return out;
}

namespace {

struct Route {
  const char* path;
  void (*handler)(ResponseWriter&, const Request&);
};

const Route kRoutes[] = {
    {"/image/resolve", ResolveImageHandler},
    {"/image/pulllayers", PullImageLayersHandler},
    {"/disk/mount", DisksMountHandler},
    {"/disk/unmount", DisksUnmountHandler},
    {"/net/configure", NetConfigureHandler},
    {"/net/shutdown", NetShutdownHandler},
};

constexpr const char kProfilingPrefix[] = "/debug/pprof/";

// From here on the name Route means this function and hides the struct, so the table has to be
// defined above it.
void Route(ResponseWriter& w, const Request& r) {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string loc = clean;
    if (!r.query.empty()) loc += "?" + r.query;
    w.SetHeader("Location", loc);
    w.WriteHeader(301);
    return;
  }
  for (const auto& route : kRoutes) {
    if (r.path == route.path) {
      if (r.method != "POST") {
        w.WriteHeader(405);
        return;
      }
      route.handler(w, r);
      return;
    }
  }
  if (r.path.rfind(kProfilingPrefix, 0) == 0) {
    ServeProfiling(w, r);
    return;
  }
  WriteError(w, "404 page not found\n", 404);
}

}  // namespace

Handler SetupHTTPHandlers() { return Route; }

}  // namespace korvane::server

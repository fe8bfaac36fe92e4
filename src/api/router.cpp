#include "api/router.h"

#include "base/url.h"
#include "api/handlers.h"

namespace korvane::api {

std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string path = p[0] == '/' ? p : "/" + p;
  std::string out = base::CleanPath(path);
  // A trailing slash stays.
  if (path.back() == '/' && out != "/") out += "/";
  return out;
}

namespace {

struct Route {
  const char* Path;
  void (*Handler)(const Services&, ResponseWriter&, const Request&);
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

void Dispatch(const Services& services, ResponseWriter& w, const Request& r) {
  std::string clean = CleanPath(r.Path);
  if (clean != r.Path) {
    std::string loc = clean;
    if (!r.Query.empty()) loc += "?" + r.Query;
    w.SetHeader("Location", loc);
    w.WriteHeader(301);
    return;
  }
  for (const auto& route : kRoutes) {
    if (r.Path == route.Path) {
      if (r.Method != "POST") {
        w.WriteHeader(405);
        return;
      }
      route.Handler(services, w, r);
      return;
    }
  }
  if (r.Path.rfind(kProfilingPrefix, 0) == 0) {
    ServeProfiling(w, r);
    return;
  }
  WriteError(w, "404 page not found\n", 404);
}

}  // namespace

std::vector<Lane> ServiceLanes() {
  return {
      // Resolves are short and mostly wait on the registry: a few at a time
      // keep two cores busy; a burst waits in order.
      Lane{"resolve", {"/image/resolve"}, 8, 2048},
      // A pull unpacks up to four layers, and the process only so many at
      // once (image::kLayersAppliedAtOnce): more pulls at once would only
      // wait for those.
      Lane{"pull", {"/image/pulllayers"}, 4, 64},
      // Disks, network and profiling pages: rare, some long (a link that
      // takes its time to come up).
      Lane{"other", {}, 8, 256},
  };
}

Handler SetupHTTPHandlers(const Services& services) {
  return [&services](ResponseWriter& w, const Request& r) { Dispatch(services, w, r); };
}

}  // namespace korvane::api

// Profiling pages: the index and the command line. Profiles this runtime
// cannot produce are answered 404.
#include <fstream>
#include <iterator>

#include "api/router.h"

namespace korvane::api {

namespace {

// The kernel ends each argument with a NUL. Only the last one is dropped, so "a\0b\0" becomes
// "a\0b" and the arguments stay separable. An unreadable file gives an empty string.
std::string CommandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string Status() {
  std::ifstream f("/proc/self/status");
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

void ServeProfiling(ResponseWriter& w, const Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    WriteError(w, "404 page not found\n", 404);
    return;
  }
  // The path must be at least as long as the 13-character prefix, or substr throws. The prefix
  // itself is not compared here, so the route has to ensure it: "/debug/pprof/cmdline" leaves
  // "cmdline", and the bare prefix leaves the empty name of the index.
  std::string name = r.Path.substr(std::string("/debug/pprof/").size());
  // The index links are relative and resolve under /debug/pprof/ because the request path ends in
  // a slash.
  if (name.empty()) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(
        "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
        "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
        "<a href=\"status\">status</a>: memory and thread figures of this process<br>\n"
        "</body>\n</html>\n");
    return;
  }
  if (name == "cmdline") {
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(CommandLine());
    return;
  }
  if (name == "status") {
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(Status());
    return;
  }
  WriteError(w, "Unknown profile\n", 404);
}

}  // namespace korvane::api

// Proxy choice from HTTP_PROXY / HTTPS_PROXY / NO_PROXY style settings. The
// input holds five lines: http proxy, https proxy, no-proxy list, a CGI flag
// ("1") and the request URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "httpc/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  size_t start = 0;
  while (f.size() < 4) {
    size_t nl = in.find('\n', start);
    if (nl == std::string::npos) break;
    f.push_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  f.push_back(start <= in.size() ? in.substr(start) : std::string());
  while (f.size() < 5) f.insert(f.begin(), std::string());
  httpc::ProxySelector sel(f[0], f[1], f[2], f[3] == "1");
  auto p = sel.ProxyFor(f[4]);
  // With every host excluded no URL may go through a proxy.
  httpc::ProxySelector none(f[0], f[1], "*", false);
  auto direct = none.ProxyFor(f[4]);
  if (direct.ok() && !direct->empty()) std::abort();
  for (const char* url : {"http://127.0.0.1:5000/v2/", "https://[::1]:443/v2/", "https://registry.example.com/v2/"}) {
    (void)sel.ProxyFor(url);
  }
  return 0;
}

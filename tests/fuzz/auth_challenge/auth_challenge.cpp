// The WWW-Authenticate challenge parser: each input line is one header value
// of an answer; the repository scope reader gets the first line as a URL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "registry/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  std::string in(reinterpret_cast<const char*>(data), size);
  httpc::Headers headers;
  size_t start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    if (nl == std::string::npos) nl = in.size();
    headers.Add(start % 2 ? "www-authenticate" : "WWW-Authenticate", in.substr(start, nl - start));
    start = nl + 1;
  }
  for (const auto& c : registry::ParseAuthHeader(headers)) {
    if (c.Scheme != "basic" && c.Scheme != "bearer") std::abort();
    for (const auto& [k, v] : c.Params) {
      for (char ch : k) {
        if (ch >= 'A' && ch <= 'Z') std::abort();
      }
    }
  }
  (void)registry::RepositoryScopeOf(in.substr(0, in.find('\n')));
  return 0;
}

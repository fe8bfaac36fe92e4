/*
 * Keeps headers in one vector in insertion order, so each lookup is a linear scan and a name may
 * occur several times.
 */
#include "httpc/headers.h"

#include <strings.h>

#include <algorithm>

namespace korvane::httpc {

namespace {
// Header names compare without regard to ASCII letter case.
bool SameName(const std::string& a, const std::string& b) {
  // Without the size check, "Host" would equal "Hostname", as only the first a.size() bytes are
  // compared.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::Set(const std::string& name, std::string value) {
  // Drops all earlier values of the name; the new one goes to the end of the list, not to the old
  // position.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Del(const std::string& name) {
  h_.erase(std::remove_if(h_.begin(), h_.end(), [&](const auto& kv) { return SameName(kv.first, name); }),
           h_.end());
}

std::string Headers::Get(const std::string& name) const {
  for (const auto& kv : h_) {
    if (SameName(kv.first, name)) return kv.second;
  }
  // Same result as for a header with an empty value; Has tells the two apart.
  return "";
}

std::vector<std::string> Headers::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& kv : h_) {
    if (SameName(kv.first, name)) out.push_back(kv.second);
  }
  return out;
}

bool Headers::Has(const std::string& name) const {
  return std::any_of(h_.begin(), h_.end(), [&](const auto& kv) { return SameName(kv.first, name); });
}

}  // namespace korvane::httpc

// Small URL helpers shared by the registry client and its callers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::remotes {

// Slash-separated path cleaning: duplicate slashes collapse, "." and ".."
// are resolved, a trailing slash goes; "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string JoinPath(const std::vector<std::string>& elems);
// Escapes a path for a URL (RFC 3986 path characters stay as they are).
std::string EscapePath(std::string_view p);
// Escapes a query component (spaces as '+').
std::string QueryEscape(std::string_view s);

// The parts of an absolute "scheme://host[:port]/path?query" URL.
struct URLParts {
  std::string scheme, host, path, query;
};
bool SplitURL(std::string_view url, URLParts* out);

}  // namespace korvane::remotes

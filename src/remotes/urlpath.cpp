/*
 * Cleans, joins, escapes and splits URL paths by plain text handling, without checking that the
 * input is a valid URL. JoinPath relies on CleanPath to tidy the slashes it creates, and both
 * escape functions share the same unreserved characters and hex digits. The functions keep no
 * state between calls.
 */
#include "remotes/urlpath.h"

namespace korvane::remotes {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that i can step past a trailing slash; the empty segment found
  // there is skipped, and i then becomes p.size() + 1, which ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." at the root is dropped, but a relative path keeps it: "/a/../../b" gives "/b",
      // while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    // The elements "/", "v2" and "repo" become "//v2/repo" here and "/v2/repo" after cleaning.
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

namespace {
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
const char kHex[] = "0123456789ABCDEF";
}  // namespace

std::string EscapePath(std::string_view p) {
  std::string out;
  for (char c : p) {
    switch (c) {
      case '/': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
        out += c;
        continue;
      default:
        break;
    }
    if (unreserved(c)) {
      out += c;
    } else {
      out += '%';
      // The cast keeps the index within 0 to 15 where char is signed; the byte 0xC3 gives "%C3".
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

bool SplitURL(std::string_view url, URLParts* out) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out->scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  auto slash = rest.find_first_of("/?");
  out->host = std::string(rest.substr(0, slash));
  // Drops user information: "user@host:80" leaves "host:80".
  if (auto at = out->host.rfind('@'); at != std::string::npos) out->host.erase(0, at + 1);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  auto q = rest.find('?');
  out->path = std::string(rest.substr(0, q));
  out->query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  // With an empty host the fields have been filled in although the result is false; without a
  // scheme, out is left untouched.
  return !out->host.empty();
}

}  // namespace korvane::remotes

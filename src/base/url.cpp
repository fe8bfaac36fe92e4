/*
 * Splits URLs, hides passwords in URLs and image references, and cleans, joins and escapes paths.
 * SplitURL works from the outside in: scheme, then everything from the first '/', '?' or '#', then
 * user information, then host and port. The two redacting functions scan the raw text themselves,
 * so they also handle text that SplitURL rejects. Percent escapes are written here but not
 * decoded.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace korvane::base {

namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void PercentEncode(std::string& out, char c) {
  out += '%';
  AppendHex(out, &c, 1, true);
}

}  // namespace

std::string URLParts::HostPort() const {
  // SplitURL strips the brackets, so a colon in Host marks an IPv6 literal: "::1" with port "80"
  // becomes "[::1]:80".
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? h : h + ":" + Port;
}

std::string URLParts::PortOrDefault() const {
  if (!Port.empty()) return Port;
  if (Scheme == "http") return "80";
  if (Scheme == "https") return "443";
  return "";
}

std::optional<URLParts> SplitURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || !ValidScheme(url.substr(0, sep))) return std::nullopt;
  URLParts u;
  u.Scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    u.Rest = std::string(tail);
    // The fragment is cut off first, since a '?' inside it starts no query: "/a#b?c" has the path
    // "/a" and an empty query, while Rest keeps it all.
    std::string_view noFragment = tail.substr(0, tail.find('#'));
    size_t q = noFragment.find('?');
    u.Path = std::string(noFragment.substr(0, q));
    if (q != std::string_view::npos) u.Query = std::string(noFragment.substr(q + 1));
  }
  // The last '@' counts, so an unescaped one may stand in the password: "u:p@q@host" gives the
  // password "p@q".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.HasUser = true;
    size_t colon = userinfo.find(':');
    u.User = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      u.HasPassword = true;
      u.Password = std::string(userinfo.substr(colon + 1));
    }
  }
  std::string_view portPart;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portPart = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      // Two colons without brackets would leave it open where the host ends and the port begins.
      if (authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      portPart = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    u.Host = std::string(authority);
  }
  if (u.Host.empty()) return std::nullopt;
  if (std::any_of(u.Host.begin(), u.Host.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  // An empty port part passes, so "host:" ends up the same as "host".
  if (!std::all_of(portPart.begin(), portPart.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  u.Port = std::string(portPart);
  return u;
}

std::string RedactURL(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t authEnd = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, authEnd == std::string_view::npos ? url.npos : authEnd - start);
  // The user information ends at the last '@' of the authority; the password
  // starts after its first ':'.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

namespace {

// A digest of an algorithm references use: sha256, sha384 or sha512 and as
// many lower-case hex digits as it has.
bool IsDigest(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view alg = s.substr(0, colon), hex = s.substr(colon + 1);
  size_t want = alg == "sha256" ? 64 : alg == "sha384" ? 96 : alg == "sha512" ? 128 : 0;
  return want != 0 && hex.size() == want &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A registry host with an optional numeric port (IPv6 literals in brackets).
bool HostWithPort(std::string_view h) {
  if (h.empty() || h.find('@') != std::string_view::npos) return false;
  // For a bracketed literal the search starts at ']', so the colons inside are not taken for a
  // port separator.
  size_t portFrom = h[0] == '[' ? h.find(']') : 0;
  if (portFrom == std::string_view::npos) return false;
  size_t colon = h.find(':', portFrom);
  if (colon == std::string_view::npos) return true;
  return std::all_of(h.begin() + static_cast<std::ptrdiff_t>(colon) + 1, h.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string RedactReference(std::string_view ref) {
  size_t end = ref.rfind('@');
  if (end == std::string_view::npos) return std::string(ref);
  if (IsDigest(ref.substr(end + 1))) {
    size_t prev = end == 0 ? std::string_view::npos : ref.rfind('@', end - 1);
    if (prev == std::string_view::npos) {
      // The one '@' introduces the digest of host/repository.
      size_t slash = ref.find('/');
      // The host check tells "host:5000/repo@sha256:..." from user information: a password after
      // the colon normally fails the digits-only port test. If the shape does not fit, the text
      // before the '@' is treated as user information.
      if (slash != std::string_view::npos && slash < end && HostWithPort(ref.substr(0, slash))) {
        return std::string(ref);
      }
    } else {
      // The last '@' belongs to the digest, so the one before it ends the user information:
      // "user:p@ss@host/repo@sha256:..." becomes "user:xxxxx@host/repo@sha256:...".
      end = prev;
    }
  }
  // ref[0:end] is user information; the password follows the user's ':'.
  size_t colon = ref.substr(0, end).find(':');
  if (colon == std::string_view::npos) return std::string(ref);
  std::string out(ref.substr(0, colon + 1));
  out += "xxxxx";
  out += ref.substr(end);
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." removes the segment before it. With none left to remove, a rooted path drops it
      // ("/../a" gives "/a") and a relative one keeps it ("a/../../b" gives "../b").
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
  // A relative path may cancel out entirely, as "a/.." does; a rooted one still has its "/".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Returned early because CleanPath would turn the empty string into ".".
  if (!any) return "";
  return CleanPath(joined);
}

std::string EscapePath(std::string_view p) {
  std::string out;
  for (char c : p) {
    switch (c) {
      case '/': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
        out += c;
        // Continues the for loop, not the switch, so the character is not appended a second time
        // below.
        continue;
      default:
        break;
    }
    // '?' and '#' are encoded and so cannot end the path. '%' is encoded too: "%20" becomes
    // "%2520", so the input must be unescaped.
    if (Unreserved(c)) out += c;
    else PercentEncode(out, c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A literal '+' is not in the unreserved set and becomes "%2B", which keeps it distinct from
    // an encoded space.
    if (Unreserved(c)) out += c;
    else if (c == ' ') out += '+';
    else PercentEncode(out, c);
  }
  return out;
}

}  // namespace korvane::base

// URLs and slash-separated paths: the one splitter and path cleaner of the
// program (the transport, the registry client and the HTTP router use them).
// Not a general URL parser: what is not split stays as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::base {

struct URLParts {
  std::string Scheme;    // lower case
  std::string User;      // as written (percent-encoded)
  std::string Password;  // as written
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;   // without IPv6 brackets
  std::string Port;   // "" when absent
  std::string Path;   // as written, "" when absent
  std::string Query;  // after '?', without the fragment
  std::string Rest;   // path, query and fragment, as written

  // The host (in brackets when IPv6) and ":port" when the URL has a port.
  std::string HostPort() const;
  // The port, or 80 / 443 for http / https when absent ("" otherwise).
  std::string PortOrDefault() const;
};

// Splits "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// nullopt when the text has no "scheme://", the scheme is malformed, the
// host is empty or holds blanks or control characters, an IPv6 literal is
// unterminated or the port is not a number.
std::optional<URLParts> SplitURL(std::string_view url);

// The text with the password of its user information replaced by "xxxxx"
// (user:xxxxx@host), for logs and error texts. Works on URLs and on image
// references alike ("user:secret@host/repo:tag").
std::string RedactURL(std::string_view url);

// An image reference as a log line may show it: user information in it
// ("user:secret@host/repo:tag") has its password replaced by "xxxxx". Unlike
// a URL's, a reference's password may hold '/', '?', '#' or '@': every '@'
// but one that introduces a digest at the end ends user information.
std::string RedactReference(std::string_view ref);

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

}  // namespace korvane::base

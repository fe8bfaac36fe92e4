// Small URL splitter for what the transport needs: scheme, user info, host,
// port. Not a general URL parser: the rest of the URL is kept as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::httpc {

struct URLParts {
  std::string scheme;    // lower case
  std::string user;      // as written (percent-encoded)
  std::string password;  // as written
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  // without IPv6 brackets
  std::string port;  // "" when absent
  std::string rest;  // path, query and fragment, as written

  // "host:port" with brackets around an IPv6 host; port "" gives "host:".
  std::string HostPort() const;
  // The port, or 80 / 443 for http / https when absent.
  std::string PortOrDefault() const;
};

// Splits "scheme://[user[:password]@]host[:port][/rest]". nullopt when the
// text has no "scheme://", the scheme is malformed, the host is empty, an
// IPv6 literal is unterminated or the port is not a number.
std::optional<URLParts> SplitURL(std::string_view url);

// True for a textual IPv4 or IPv6 address; fills the 16-byte form (IPv4 as
// IPv4-mapped IPv6).
bool ParseIP(const std::string& text, unsigned char out[16]);
bool IsLoopbackIP(const unsigned char ip[16]);

}  // namespace korvane::httpc

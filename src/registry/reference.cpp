#include "registry/reference.h"

#include <memory>

#include "httpc/client.h"
#include "oci/digest.h"
#include "base/url.h"

namespace korvane::registry {

const base::Error& ErrInvalid() {
  static const base::Error e = base::Classified("invalid reference", base::ErrorClass::InvalidReference);
  return e;
}
const base::Error& ErrObjectRequired() {
  static const base::Error e = base::Classified("object required", base::ErrorClass::InvalidReference);
  return e;
}
const base::Error& ErrHostnameRequired() {
  static const base::Error e = base::Classified("hostname required", base::ErrorClass::InvalidReference);
  return e;
}

std::string Spec::Hostname() const {
  auto i = Locator.find('/');
  return i == std::string::npos ? Locator : Locator.substr(0, i);
}

std::string Spec::Digest() const {
  auto i = Object.find('@');
  return i == std::string::npos ? std::string() : Object.substr(i + 1);
}

std::string Spec::String() const {
  if (Object.empty()) return Locator;
  if (Object[0] == '@') return Locator + Object;
  return Locator + ":" + Object;
}

namespace {

// The reference is read as the host and path of a "dummy://" URL, with the
// URL syntax rules a standard URL parser applies to them.

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may carry unescaped.
bool HostCharOK(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

enum class Mode { Host, Path, Fragment };

// Percent-decoding; errors as the URL syntax rules give them.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Errorf("invalid URL escape {:q}", std::string(s.substr(i, 3)));
      }
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Errorf("invalid URL escape {:q}", std::string(s.substr(i, 3)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c)) {
      return base::Errorf("invalid character {:q} in host name", std::string(1, c));
    }
    out += c;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return base::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return base::Errorf("invalid port {:q} after host", std::string(colonPort));
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return base::Errorf("invalid port {:q} after host", std::string(colonPort));
  }
  return Unescape(host, Mode::Host);
}

// The port of a host that parsed, if any, is a TCP port number.
bool ValidPortNumber(const std::string& host) {
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.find(']', colon) != std::string::npos) return true;
  std::string_view port = std::string_view(host).substr(colon + 1);
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  return std::stoi(std::string(port)) <= 65535;
}

bool HasDotDot(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

bool ValidObject(std::string_view object) {
  if (object.find('/') != std::string_view::npos) return false;
  std::string_view tag = object.substr(0, object.find('@'));
  return tag != "." && tag != "..";
}

base::Error UrlError(const std::string& url, const base::Error& cause) {
  // Format wrapping: the URL error is the root cause callers classify.
  return base::Error::WrapFormatted(base::Sprintf("parse {:q}: {}", url, cause.Text()), cause,
                                    std::make_shared<httpc::URLErrorKind>("parse", url));
}

// Whether the path of a locator ("" or "/a/b") has an empty component.
bool HasEmptyComponent(std::string_view path) {
  if (path.empty()) return false;
  return path.find("//") != std::string_view::npos || path.back() == '/';
}

}  // namespace

base::Result<Spec> Parse(const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ErrInvalid();
  // User information ("user:password@host") has no place in a reference;
  // refused before anything could print it. The one '@' a reference may
  // hold introduces the digest at its end; any other may end user
  // information whose password holds '/', '?' or '#' (what follows such an
  // '@' is no digest), and a reference with an '@' is never quoted in a
  // syntax error either.
  const size_t at = ref.find('@');
  const bool hasAt = at != std::string::npos;
  if (hasAt) {
    if (ref.substr(0, ref.find_first_of("/?#")).find('@') != std::string::npos) return ErrInvalid();
    // (A digest of the right form is checked further by the resolver.)
    if (ref.find('@', at + 1) != std::string::npos ||
        oci::ValidateDigest(std::string_view(ref).substr(at + 1)).SameAs(oci::ErrDigestInvalidFormat())) {
      return ErrInvalid();
    }
  }
  auto syntaxError = [&](const std::string& raw, const base::Error& cause) {
    return hasAt ? ErrInvalid() : UrlError(raw, cause);
  };

  const std::string raw = "dummy://" + ref;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return syntaxError(raw, base::New("net/url: invalid control character in URL"));
  }
  std::string_view rest(raw);
  rest.remove_prefix(8);  // "dummy://"
  std::string_view frag;
  if (auto i = rest.find('#'); i != std::string_view::npos) {
    frag = rest.substr(i + 1);
    rest = rest.substr(0, i);
  }
  if (auto i = rest.find('?'); i != std::string_view::npos) rest = rest.substr(0, i);

  std::string_view authority = rest, rawPath;
  if (auto i = rest.find('/'); i != std::string_view::npos) {
    authority = rest.substr(0, i);
    rawPath = rest.substr(i);
  }
  auto host = ParseHost(authority);
  if (!host) return syntaxError(raw, host.error());
  if (!ValidPortNumber(*host)) return ErrInvalid();
  auto path = Unescape(rawPath, Mode::Path);
  if (!path) return syntaxError(raw, path.error());
  if (auto f = Unescape(frag, Mode::Fragment); !f) return syntaxError(raw, f.error());

  if (host->empty()) return ErrHostnameRequired();

  std::string p = *path;
  std::string object;
  if (auto i = p.find_first_of(":@"); i != std::string::npos) {
    object = p.substr(i);
    if (object[0] == ':') object.erase(0, 1);
    p.resize(i);
  }
  // A ".." component would change which host and repository the locator
  // names once the path is cleaned, and so would an empty one ("a//b" is
  // not the repository "a/b"); a '/' or a "." or ".." tag would change which
  // registry endpoint the object names.
  if (HasDotDot(p) || HasEmptyComponent(p) || !ValidObject(object)) return ErrInvalid();
  Spec spec;
  spec.Locator = base::JoinPath({*host, p});
  spec.Object = std::move(object);
  return spec;
}

std::string RegistryAPIHost(const std::string& hostname) {
  return hostname == kDefaultRegistryDomain ? kDefaultRegistryHost : hostname;
}

}  // namespace korvane::registry

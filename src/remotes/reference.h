// Image references: "host[:port]/path[:tag][@digest]". The first component is
// always the registry host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::remotes {

struct Spec {
  std::string Locator;  // host/path
  std::string Object;   // tag, tag@digest or @digest (leading ':' removed)

  std::string Hostname() const;  // locator up to the first '/'
  std::string Digest() const;    // after the first '@' of Object, or ""
  std::string String() const;
};

// Errors of the parser, compared by identity.
const base::Error& ErrInvalid();           // "invalid reference"
const base::Error& ErrObjectRequired();    // "object required"
const base::Error& ErrHostnameRequired();  // "hostname required"

// Parses a reference; a host part that is not a valid URL host gives a URL
// syntax error (a URL error of httpc's kind, e.g. for "name:tag").
base::Result<Spec> Parse(const std::string& ref);

// Digest checks ("algorithm:hex"): sha256, sha384 and sha512 are known.
const base::Error& ErrDigestInvalidFormat();  // "invalid checksum digest format"
const base::Error& ErrDigestInvalidLength();  // "invalid checksum digest length"
const base::Error& ErrDigestUnsupported();    // "unsupported digest algorithm"
base::Error ValidateDigest(std::string_view digest);

}  // namespace korvane::remotes

// Image references: "host[:port]/path[:tag][@digest]". The first component is
// always the registry host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "oci/digest.h"

namespace korvane::registry {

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

// Digests are checked by the one validation of package oci.
using oci::ErrDigestInvalidFormat;
using oci::ErrDigestInvalidLength;
using oci::ErrDigestUnsupported;
using oci::ValidateDigest;

// The default public registry's domain and the host its API lives on.
inline constexpr const char* kDefaultRegistryDomain = "docker.io";
inline constexpr const char* kDefaultRegistryHost = "registry-1.docker.io";
// The host to contact for a reference's host name: the default registry's
// domain becomes its API host, every other name stays as it is.
std::string RegistryAPIHost(const std::string& hostname);

}  // namespace korvane::registry

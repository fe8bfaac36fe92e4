// Reference parser and digest checks.
#include <gtest/gtest.h>

#include "httpc/client.h"
#include "registry/reference.h"

namespace korvane::registry {
namespace {

// Table-driven checks of Parse, which splits an image reference into a locator and an object, from
// which the host name and digest are read. Accepted references are compared part by part, and some
// are turned back into text. Refused ones fall into two groups: those answered with a shared error
// value, compared with SameAs, and those answered with a URL error, compared by its exact text.
// Each row runs under a trace of its reference. A failed ASSERT ends the whole test, so the rows
// after it are then not tried.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The object is what follows the repository, digest included: "host/ns/sub/repo:tag@sha256:..."
// gives "tag@sha256:...". Without a tag it keeps its leading '@'. A port's colon stays in the
// locator, and a query or fragment is dropped.
TEST(ReferenceTest, ParsesLocatorAndObject) {
  struct Case {
    std::string Ref, Locator, Object, Hostname, Digest;
  } cases[] = {
      {"127.0.0.1:5000/test/oci:v1", "127.0.0.1:5000/test/oci", "v1", "127.0.0.1:5000", ""},
      {"host/ns/sub/repo:tag@" + kDigest, "host/ns/sub/repo", "tag@" + kDigest, "host", kDigest},
      {"host/repo@" + kDigest, "host/repo", "@" + kDigest, "host", kDigest},
      {"host/repo", "host/repo", "", "host", ""},
      {"busybox", "busybox", "", "busybox", ""},
      {"docker.io/library/busybox:latest", "docker.io/library/busybox", "latest", "docker.io", ""},
      {"host:65535/repo:tag", "host:65535/repo", "tag", "host:65535", ""},
      {"[::1]:5000/repo:tag", "[::1]:5000/repo", "tag", "[::1]:5000", ""},
      {"host/repo:tag?x=1#frag", "host/repo", "tag", "host", ""},
      {"host/re%41po:tag", "host/reApo", "tag", "host", ""},
      {"host:/repo:tag", "host:/repo", "tag", "host:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ref);
    auto spec = Parse(c.Ref);
    ASSERT_TRUE(spec.ok()) << spec.error().Text();
    EXPECT_EQ(spec->Locator, c.Locator);
    EXPECT_EQ(spec->Object, c.Object);
    EXPECT_EQ(spec->Hostname(), c.Hostname);
    EXPECT_EQ(spec->Digest(), c.Digest);
  }
}

// The digest-only shape is the delicate one: its object begins with '@', so String must not put a
// ':' before it.
TEST(ReferenceTest, StringRoundTrips) {
  // The element type is spelled out because the list mixes literals with std::string sums, from
  // which a bare braced list could not deduce one type.
  for (const std::string& ref : std::vector<std::string>{"host/repo:tag", "host/repo@" + kDigest, "host/repo:tag@" + kDigest, "host/repo"}) {
    auto spec = Parse(ref);
    ASSERT_TRUE(spec.ok());
    EXPECT_EQ(spec->String(), ref);
  }
}

TEST(ReferenceTest, ParserErrorsAreTheSharedValues) {
  struct Case {
    std::string Ref;
    // Bound to the shared object, not to a copy, so SameAs below is given the very value that the
    // accessor returns.
    const base::Error& Want;
  } cases[] = {
      {"http://host/repo:tag", ErrInvalid()},
      {"host/a://b", ErrInvalid()},
      {"", ErrHostnameRequired()},
      {"/repo:tag", ErrHostnameRequired()},
      // User information, ports beyond 65535 and components that would move
      // the request elsewhere once the path is cleaned.
      {"user@/repo:tag", ErrInvalid()},
      {"user@host/repo:tag", ErrInvalid()},
      {"user:pa55@host/repo:tag", ErrInvalid()},
      {"user:pa ss@host/repo\n:tag", ErrInvalid()},
      {"127.0.0.1:99999/x:t", ErrInvalid()},
      {"127.0.0.1:7000/../localhost/x:t", ErrInvalid()},
      {"host/a/../b:tag", ErrInvalid()},
      {"host/%2e%2e/x:t", ErrInvalid()},
      {"host/x:t/../../y", ErrInvalid()},
      {"host/x:..", ErrInvalid()},
      {"host/x:.@" + kDigest, ErrInvalid()},
      // An empty path component names no repository ("a//b" is not "a/b").
      {"127.0.0.1:5761/a//b:t", ErrInvalid()},
      {"host//a:t", ErrInvalid()},
      {"host/a/:t", ErrInvalid()},
      {"host/:t", ErrInvalid()},
      {"host/a/%2F/b:t", ErrInvalid()},
      // An '@' that introduces no digest may end user information, whatever
      // the password holds; such a reference is never quoted in a URL error.
      {"user:pa/ss@host/repo:tag", ErrInvalid()},
      {"user:pa#ss@host/repo:tag", ErrInvalid()},
      {"user:pa?ss@host/repo:tag", ErrInvalid()},
      {"user:pa@ss@host/repo:tag", ErrInvalid()},
      {"user:pa/ss@host:5000", ErrInvalid()},
      {"user:pass/word@host/repo@" + kDigest, ErrInvalid()},
      {"name:tag@" + kDigest, ErrInvalid()},
      {"host/repo@notadigest", ErrInvalid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ref);
    auto spec = Parse(c.Ref);
    ASSERT_FALSE(spec.ok());
    EXPECT_TRUE(spec.error().SameAs(c.Want)) << spec.error().Text();
  }
}

// A host part that is not a URL host is a URL syntax error: a URL error that
// is its own root cause (callers classify it as a network error).
TEST(ReferenceTest, URLSyntaxErrors) {
  struct Case {
    std::string Ref, Text;
  } cases[] = {
      {"name:tag", R"(parse "dummy://name:tag": invalid port ":tag" after host)"},
      {"ubuntu:22.04", R"(parse "dummy://ubuntu:22.04": invalid port ":22.04" after host)"},
      {"ho st/repo:tag", R"(parse "dummy://ho st/repo:tag": invalid character " " in host name)"},
      {"host/re%zzpo:tag", R"(parse "dummy://host/re%zzpo:tag": invalid URL escape "%zz")"},
      {"host/repo%4", R"(parse "dummy://host/repo%4": invalid URL escape "%4")"},
      {"[::1/repo:tag", R"(parse "dummy://[::1/repo:tag": missing ']' in host)"},
      {"[::1]x/repo", R"(parse "dummy://[::1]x/repo": invalid port "x" after host)"},
      {"host/repo\n:tag", R"(parse "dummy://host/repo\n:tag": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ref);
    auto spec = Parse(c.Ref);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().Text(), c.Text);
    // The null check has to be an ASSERT, since the pointer is dereferenced right after it.
    const auto* kind = base::As<httpc::URLErrorKind>(spec.error());
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->Op, "parse");
    EXPECT_TRUE(base::RootCause(spec.error()).SameAs(spec.error()));
  }
}

}  // namespace
}  // namespace korvane::registry

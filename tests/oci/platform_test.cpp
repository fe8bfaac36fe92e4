/*
 * Checks which platforms an amd64 selector accepts, how it ranks them, and the normalization that
 * makes different spellings equal. Names are compared in normalized form, so "x86-64", "AMD64" and
 * variant v1 all count as plain amd64.
 */
#include <gtest/gtest.h>

#include "oci/platform.h"

namespace korvane::oci {
namespace {

Platform P(std::string os, std::string arch, std::string variant = "") {
  Platform p;
  p.OS = std::move(os);
  p.Architecture = std::move(arch);
  p.Variant = std::move(variant);
  return p;
}

// An empty OS counts as linux, but an empty architecture matches nothing. Variants above v1 are
// refused, as is 386 with any variant tried here, because the image might need more than a plain
// amd64 machine offers.
TEST(Platform, AmdSelectorAcceptsAmd64And386Only) {
  auto m = Only(P("linux", "amd64"));
  struct Case {
    Platform P;
    bool Match;
  } cases[] = {
      {P("linux", "amd64"), true},
      {P("Linux", "AMD64"), true},
      {P("linux", "x86_64"), true},
      {P("linux", "x86-64"), true},
      {P("linux", "amd64", "v1"), true},
      {P("", "amd64"), true},
      {P("linux", "386"), true},
      {P("linux", "i386"), true},
      {P("", "i386"), true},
      {P("linux", "amd64", "v2"), false},
      {P("linux", "amd64", "v3"), false},
      {P("linux", "386", "sse2"), false},
      {P("linux", "arm64"), false},
      {P("linux", "arm64", "v8"), false},
      {P("windows", "amd64"), false},
      {P("darwin", "amd64"), false},
      {P("linux", ""), false},
      {P("linux", "s390x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m->Match(c.P), c.Match) << c.P.OS << "/" << c.P.Architecture << "/" << c.P.Variant;
  }
}

// Less means "preferred over". Two spellings of one platform are equal, so neither is less than
// the other, as a sort needs.
TEST(Platform, Amd64RankedAbove386) {
  auto m = Only(P("linux", "amd64"));
  EXPECT_TRUE(m->Less(P("linux", "amd64"), P("linux", "386")));
  EXPECT_FALSE(m->Less(P("linux", "386"), P("linux", "amd64")));
  EXPECT_TRUE(m->Less(P("linux", "x86_64"), P("linux", "i386")));
  EXPECT_FALSE(m->Less(P("linux", "amd64"), P("linux", "x86_64")));
  // Anything accepted ranks above what is not.
  EXPECT_TRUE(m->Less(P("linux", "386"), P("linux", "arm64")));
}

TEST(Platform, Normalize) {
  EXPECT_EQ(Normalize(P("", "X86_64", "v1")).Architecture, "amd64");
  EXPECT_EQ(Normalize(P("", "X86_64", "v1")).Variant, "");
  EXPECT_EQ(Normalize(P("", "X86_64", "v1")).OS, "linux");
  EXPECT_EQ(Normalize(P("LINUX", "i386")).Architecture, "386");
  EXPECT_EQ(Normalize(P("linux", "arm64", "v1")).Variant, "v1");  // only amd64 drops v1
}

}  // namespace
}  // namespace korvane::oci

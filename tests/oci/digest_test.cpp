#include <gtest/gtest.h>

#include "oci/digest.h"

namespace korvane::oci {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(FromBytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FromBytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update(std::string_view("a"));
  h.Update(std::string_view("bc"));
  EXPECT_EQ(h.Digest(), FromBytes("abc"));
}

TEST(Digest, ChainID) {
  const std::string a = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string c = "sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
  EXPECT_EQ(ChainID({}), "");
  EXPECT_EQ(ChainID({a}), a);
  EXPECT_EQ(ChainID({a, b}), FromBytes(a + " " + b));
  EXPECT_EQ(ChainID({a, b, c}), FromBytes(FromBytes(a + " " + b) + " " + c));
}

TEST(Digest, Validate) {
  EXPECT_FALSE(ValidateDigest("sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  for (const char* bad : {"", "sha256:", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                          "sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
                          "sha256:e3b0", "md5:d41d8cd98f00b204e9800998ecf8427e"}) {
    EXPECT_TRUE(ValidateDigest(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvane::oci

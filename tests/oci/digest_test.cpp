/*
 * Checks how content is named by its hash: making a digest, combining layer digests into a chain
 * ID, validating a digest string and verifying content against one. Expected values are either
 * published hashes of "abc" and of empty input or are built with FromBytes, so the first test
 * anchors the later ones. Validation sits under the rest: verifying, or asking for a digester,
 * with a bad digest gives the same errors that validating it does.
 */
#include <gtest/gtest.h>

#include "oci/digest.h"

namespace korvane::oci {
namespace {

// Fixed hashes catch an error that comparing the code with itself would miss. Feeding "a" and then
// "bc" must give the same digest as "abc" in one call.
TEST(Digest, KnownVectors) {
  EXPECT_EQ(FromBytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FromBytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update(std::string_view("a"));
  h.Update(std::string_view("bc"));
  EXPECT_EQ(h.Digest(), FromBytes("abc"));
}

// The chain is a left fold: no layers give an empty string, one layer is its own chain ID, and
// each further layer hashes the chain so far, a space and the next digest. For a, b, c that is
// H(H(a b) c), so the order of layers matters.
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
  struct Case {
    std::string Digest;
    // Holds the address of the error that the accessor returns by reference, so the loop can
    // compare against that very error.
    const base::Error* Want;  // nullptr: valid
  } cases[] = {
      {"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", nullptr},
      {"sha512:" + std::string(128, '0'), nullptr},
      // OCI registers sha256 and sha512; Docker registries take sha384 too.
      {"sha384:" + std::string(96, 'f'), nullptr},
      {"sha384:" + std::string(64, 'f'), &ErrDigestInvalidLength()},
      {"sha256:" + std::string(63, 'a'), &ErrDigestInvalidLength()},
      {"sha256:e3b0", &ErrDigestInvalidLength()},
      {"sha512:" + std::string(64, 'a'), &ErrDigestInvalidLength()},
      {"sha256:" + std::string(64, 'A'), &ErrDigestInvalidFormat()},
      {"sha256:" + std::string(63, 'a') + "g", &ErrDigestInvalidFormat()},
      {"sha256:", &ErrDigestInvalidFormat()},
      {"", &ErrDigestInvalidFormat()},
      {":abc", &ErrDigestInvalidFormat()},
      {"abc", &ErrDigestInvalidFormat()},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", &ErrDigestInvalidFormat()},
      {"md5:d41d8cd98f00b204e9800998ecf8427e", &ErrDigestUnsupported()},
      {"MD5:abc", &ErrDigestInvalidFormat()},
      {"sha256+b64:abc", &ErrDigestUnsupported()},
      {"sha256..x:abc", &ErrDigestInvalidFormat()},
  };
  // The cases also fix which error wins. "MD5:abc" is a format error because of its capitals,
  // while lower-case md5 is well formed but unsupported. Four hex digits after sha256 are a length
  // error, but none at all, or 64 characters with a "g" among them, are a format error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Digest);
    base::Error err = ValidateDigest(c.Digest);
    if (!c.Want) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(err.SameAs(*c.Want)) << err.Text();
    }
  }
}

TEST(Digest, Verify) {
  const std::string abc512 =
      "sha512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
      "454d4423643ce80e2a9ac94fa54ca49f";
  // VerifyDigest returns an error, so false here means that the content matches.
  EXPECT_FALSE(VerifyDigest(FromBytes("abc"), "abc"));
  EXPECT_FALSE(VerifyDigest(abc512, "abc"));
  auto err = VerifyDigest(FromBytes("abc"), "abd");
  ASSERT_TRUE(err);
  // Matched with Is and not SameAs, since this error carries its own text with both digests.
  EXPECT_TRUE(base::Is(err, ErrDigestMismatch()));
  EXPECT_EQ(err.Text(), "digest mismatch: content is " + FromBytes("abd") + ", not " + FromBytes("abc"));
  EXPECT_TRUE(base::Is(VerifyDigest(abc512, "abd"), ErrDigestMismatch()));
  // A digest that is no digest never verifies anything.
  EXPECT_TRUE(VerifyDigest("", "").SameAs(ErrDigestInvalidFormat()));
  EXPECT_TRUE(VerifyDigest("md5:" + std::string(32, 'f'), "abc").SameAs(ErrDigestUnsupported()));
}

// The incremental digester of every valid algorithm agrees with the known
// digests of "abc", fed in pieces; an invalid digest gives none.
TEST(Digest, DigesterOfEveryAlgorithm) {
  const std::string abc384 =
      "sha384:cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
  const std::string abc512 =
      "sha512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
      "454d4423643ce80e2a9ac94fa54ca49f";
  for (const std::string& want : {FromBytes("abc"), abc384, abc512}) {
    SCOPED_TRACE(want);
    auto d = Digester::For(want);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    // The empty update between the two pieces must leave the hash state unchanged.
    const uint8_t a[] = {'a'}, bc[] = {'b', 'c'};
    (*d)->Update(a);
    (*d)->Update({});
    (*d)->Update(bc);
    EXPECT_EQ((*d)->Digest(), want);
    EXPECT_FALSE(VerifyDigest(want, "abc"));
  }
  EXPECT_TRUE(Digester::For("md5:" + std::string(32, 'f')).error().SameAs(ErrDigestUnsupported()));
  // Three hex digits are well formed but not the 96 that sha384 needs, so no digester is made.
  EXPECT_TRUE(Digester::For("sha384:abc").error().SameAs(ErrDigestInvalidLength()));
}

}  // namespace
}  // namespace korvane::oci

// Content digests ("<algorithm>:<hex>": sha256 and sha512 as OCI registers
// them, and sha384, which Docker registries accept too) and OCI chain IDs.
// The one digest validation of the program.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"

namespace korvane::oci {

// The SHA-256 hasher and helpers live in base.
using base::Sha256;
using base::Sha256Hex;
// "sha256:" + Sha256Hex(data).
inline std::string FromBytes(std::string_view data) { return base::Sha256Digest(data); }

// Errors of ValidateDigest, compared by identity.
const base::Error& ErrDigestInvalidFormat();  // "invalid checksum digest format"
const base::Error& ErrDigestInvalidLength();  // "invalid checksum digest length"
const base::Error& ErrDigestUnsupported();    // "unsupported digest algorithm"
// Content that does not hash to its digest: "digest mismatch".
const base::Error& ErrDigestMismatch();

// Checks "<algorithm>:<encoded>": sha256 (64 lower-case hex digits), sha384
// (96) and sha512 (128) are valid; another algorithm of valid syntax is
// unsupported, anything else malformed.
base::Error ValidateDigest(std::string_view digest);

// Incremental digest of content in the algorithm of a valid digest.
class Digester {
 public:
  // ValidateDigest's error for a digest that is not valid.
  static base::Result<std::unique_ptr<Digester>> For(std::string_view digest);
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  void Update(std::span<const uint8_t> data);
  // "<algorithm>:<hex>" of everything given so far.
  std::string Digest();

 private:
  Digester() = default;
  struct State;
  std::unique_ptr<State> st_;
};

// Checks that data hashes to digest: ValidateDigest's error for a digest
// that is not valid, else ErrDigestMismatch wrapped in a text naming both
// digests when the content differs.
base::Error VerifyDigest(std::string_view digest, std::string_view data);

// OCI ChainID over diff IDs, base layer first: empty list -> "", one -> the
// diff ID, else sha256 of "<chain of the rest> <last diff ID>".
std::string ChainID(const std::vector<std::string>& diffIDs);

}  // namespace korvane::oci

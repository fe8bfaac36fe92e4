/*
 * Validates digests, computes them over content given whole or in pieces, and folds diff IDs into
 * a chain ID. ValidateDigest is the gate: VerifyDigest and Digester::For call it first, and later
 * steps rely on it for a known algorithm and lower-case hex.
 */
#include "oci/digest.h"

#include <openssl/evp.h>

#include "base/strings.h"

namespace korvane::oci {

// A function-local static is built once, on the first call, so callers get the same object each
// time; comparing by identity needs that.
const base::Error& ErrDigestInvalidFormat() {
  static const base::Error e = base::New("invalid checksum digest format");
  return e;
}
const base::Error& ErrDigestInvalidLength() {
  static const base::Error e = base::New("invalid checksum digest length");
  return e;
}
const base::Error& ErrDigestUnsupported() {
  static const base::Error e = base::New("unsupported digest algorithm");
  return e;
}
const base::Error& ErrDigestMismatch() {
  static const base::Error e = base::New("digest mismatch");
  return e;
}

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// [a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+
bool DigestSyntaxOK(std::string_view alg, std::string_view enc) {
  // True while the next character must be a letter or digit. "sha256+b64" passes; "a..b" fails at
  // the second dot, and "sha256+" or an empty name fails after the loop.
  bool needComponent = true;
  for (char c : alg) {
    if (IsLowerAlnum(c)) {
      needComponent = false;
    } else if (c == '.' || c == '+' || c == '_' || c == '-') {
      if (needComponent) return false;
      needComponent = true;
    } else {
      return false;
    }
  }
  if (needComponent) return false;
  for (char c : enc) {
    if (!IsAlnum(c) && c != '=' && c != '_' && c != '-') return false;
  }
  return true;
}

// The OpenSSL algorithm of a registered digest algorithm.
const EVP_MD* Algorithm(std::string_view alg) {
  if (alg == "sha256") return EVP_sha256();
  if (alg == "sha384") return EVP_sha384();
  if (alg == "sha512") return EVP_sha512();
  return nullptr;
}

std::string HexOf(std::string_view alg, const unsigned char* md, unsigned n) {
  std::string out = std::string(alg) + ":";
  base::AppendHex(out, md, n);
  return out;
}

}  // namespace

base::Error ValidateDigest(std::string_view s) {
  auto i = s.find(':');
  if (i == std::string_view::npos || i == 0 || i + 1 == s.size()) return ErrDigestInvalidFormat();
  std::string_view alg = s.substr(0, i), enc = s.substr(i + 1);
  const EVP_MD* md = Algorithm(alg);
  // An unknown algorithm gets a syntax check only to pick the error: "md5:abc" is unsupported,
  // "MD5:abc" malformed.
  if (!md) return DigestSyntaxOK(alg, enc) ? ErrDigestUnsupported() : ErrDigestInvalidFormat();
  // Two hex digits per byte: 32 bytes of sha256 need 64.
  if (enc.size() != static_cast<size_t>(EVP_MD_get_size(md)) * 2) return ErrDigestInvalidLength();
  for (char c : enc) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return ErrDigestInvalidFormat();
  }
  return base::Error();
}

base::Error VerifyDigest(std::string_view digest, std::string_view data) {
  if (auto e = ValidateDigest(digest)) return e;
  std::string_view alg = digest.substr(0, digest.find(':'));
  std::string actual;
  if (alg == "sha256") {
    actual = FromBytes(data);
  } else {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, Algorithm(alg), nullptr);
    actual = HexOf(alg, md, n);
  }
  if (actual == digest) return base::Error();
  return base::Errorf("{}: content is {}, not {}", base::Cause(ErrDigestMismatch()), actual, std::string(digest));
}

struct Digester::State {
  std::string Alg;
  EVP_MD_CTX* Ctx = nullptr;
  ~State() { EVP_MD_CTX_free(Ctx); }
};

base::Result<std::unique_ptr<Digester>> Digester::For(std::string_view digest) {
  if (auto e = ValidateDigest(digest)) return e;
  // The constructor is private, so std::make_unique cannot call it. On a failure below, d's
  // destruction frees the context.
  std::unique_ptr<Digester> d(new Digester());
  d->st_ = std::make_unique<State>();
  d->st_->Alg = std::string(digest.substr(0, digest.find(':')));
  d->st_->Ctx = EVP_MD_CTX_new();
  if (d->st_->Ctx == nullptr || EVP_DigestInit_ex(d->st_->Ctx, Algorithm(d->st_->Alg), nullptr) != 1) {
    return base::Errorf("cannot compute {} digests", d->st_->Alg);
  }
  return d;
}

// Defined here because State is incomplete in the header, where unique_ptr could not delete it.
Digester::~Digester() = default;

void Digester::Update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(st_->Ctx, data.data(), data.size());
}

std::string Digester::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(st_->Ctx, md, &n);
  // Finalizing ends the computation, so the context is started again: a later Update begins new
  // content and a second Digest covers only that.
  EVP_DigestInit_ex(st_->Ctx, Algorithm(st_->Alg), nullptr);
  return HexOf(st_->Alg, md, n);
}

std::string ChainID(const std::vector<std::string>& diffIDs) {
  if (diffIDs.empty()) return "";
  std::string chain = diffIDs[0];
  // For [a, b, c] the first round hashes "a b" and the second "<that digest> c". The order of the
  // IDs therefore matters, and a single ID comes back unhashed.
  for (size_t i = 1; i < diffIDs.size(); ++i) chain = FromBytes(chain + " " + diffIDs[i]);
  return chain;
}

}  // namespace korvane::oci

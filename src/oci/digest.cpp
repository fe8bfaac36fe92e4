#include "oci/digest.h"

#include <openssl/evp.h>

namespace korvane::oci {

namespace {
const char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, unsigned n) {
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}
}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : st_(std::make_unique<State>()) {
  st_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(st_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(st_->ctx); }

void Sha256::Update(std::span<const uint8_t> data) { EVP_DigestUpdate(st_->ctx, data.data(), data.size()); }

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(st_->ctx, data.data(), data.size()); }

std::string Sha256::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(st_->ctx, md, &n);
  return "sha256:" + Hex(md, n);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string FromBytes(std::string_view data) { return "sha256:" + Sha256Hex(data); }

base::Error ValidateDigest(std::string_view digest) {
  auto colon = digest.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::New("invalid checksum digest format");
  auto algo = digest.substr(0, colon);
  auto hex = digest.substr(colon + 1);
  size_t want;
  if (algo == "sha256") want = 64;
  else if (algo == "sha512") want = 128;
  else return base::New("unsupported digest algorithm");
  if (hex.size() != want) return base::New("invalid checksum digest length");
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return base::New("invalid checksum digest format");
  }
  return base::Error();
}

std::string ChainID(const std::vector<std::string>& diffIDs) {
  if (diffIDs.empty()) return "";
  std::string chain = diffIDs[0];
  for (size_t i = 1; i < diffIDs.size(); ++i) chain = FromBytes(chain + " " + diffIDs[i]);
  return chain;
}

}  // namespace korvane::oci

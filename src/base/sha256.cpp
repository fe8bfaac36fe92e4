/*
 * Computes SHA-256 through OpenSSL's EVP interface, either piecewise, with one context carrying
 * the state from Update to Digest, or in a single call over a whole buffer.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/strings.h"

namespace korvane::base {

struct Sha256::State {
  EVP_MD_CTX* Ctx = nullptr;
};

Sha256::Sha256() : st_(std::make_unique<State>()) {
  st_->Ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(st_->Ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(st_->Ctx); }

void Sha256::Update(std::span<const uint8_t> data) { EVP_DigestUpdate(st_->Ctx, data.data(), data.size()); }

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(st_->Ctx, data.data(), data.size()); }

std::string Sha256::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(st_->Ctx, md, &n);
  // A finalized context takes no more data until it is initialized again, so this lets the next
  // Update begin a new hash.
  EVP_DigestInit_ex(st_->Ctx, EVP_sha256(), nullptr);
  return "sha256:" + Hex(md, n);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string Sha256Digest(std::string_view data) { return "sha256:" + Sha256Hex(data); }

}  // namespace korvane::base

#include "remotes/digest.h"

#include <openssl/evp.h>

#include "base/jsonread.h"

namespace korvane::remotes {

struct SHA256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

SHA256::~SHA256() { EVP_MD_CTX_free(impl_->ctx); }

void SHA256::Write(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string SHA256::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

std::string DigestOf(std::string_view data) {
  SHA256 h;
  h.Write(data.data(), data.size());
  return h.Digest();
}

namespace {

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url without padding, as JOSE writes it.
base::Result<std::string> joseBase64UrlDecode(std::string_view s) {
  if (s.size() % 4 == 1) return base::New("illegal base64url string");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = b64val(s[i]);
    if (v < 0) return base::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero (strict decoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return base::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(s.size() - 1));
  }
  return out;
}

}  // namespace

base::Result<std::string> StripSchema1Signature(std::string_view manifest) {
  auto doc = base::json::Parse(manifest);
  if (!doc) return doc.error();
  std::string protectedB64;
  const auto* sigs = doc->is_object() ? base::json::Field(*doc, "signatures") : nullptr;
  if (!sigs || !sigs->is_array() || sigs->empty()) return base::New("no signatures");
  const auto& first = (*sigs)[0];
  if (!first.is_object()) return base::New("no signatures");
  if (auto e = base::json::ReadString(base::json::Field(first, "protected"), protectedB64, "protected"); e) return e;
  auto pb = joseBase64UrlDecode(protectedB64);
  if (!pb) return base::Errorf("could not decode %s: %w", protectedB64, pb.error());
  auto pdoc = base::json::Parse(*pb);
  if (!pdoc) return pdoc.error();
  if (!pdoc->is_object()) return base::New("invalid protected header");
  int64_t length = 0;
  std::string tailB64;
  if (auto e = base::json::ReadInt64(base::json::Field(*pdoc, "formatLength"), length, "formatLength"); e) return e;
  if (auto e = base::json::ReadString(base::json::Field(*pdoc, "formatTail"), tailB64, "formatTail"); e) return e;
  if (length < 0 || static_cast<uint64_t>(length) > manifest.size()) {
    return base::New("invalid protected length block");
  }
  auto tail = joseBase64UrlDecode(tailB64);
  if (!tail) return base::Errorf("invalid tail base64 value: %w", tail.error());
  std::string out(manifest.substr(0, static_cast<size_t>(length)));
  out += *tail;
  return out;
}

}  // namespace korvane::remotes

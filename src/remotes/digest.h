// SHA-256 digests of content ("sha256:<hex>") and the signature stripping of
// signed Docker schema 1 manifests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::remotes {

class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  void Write(const void* data, size_t n);
  // "sha256:" and the lower-case hex digest.
  std::string Digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string DigestOf(std::string_view data);

// The payload a signed schema 1 manifest was signed over: the document cut
// at the first signature's "formatLength" with its "formatTail" appended.
base::Result<std::string> StripSchema1Signature(std::string_view manifest);

}  // namespace korvane::remotes

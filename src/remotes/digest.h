// SHA-256 digests of content ("sha256:<hex>") and the signature stripping of
// signed Docker schema 1 manifests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sha256.h"

namespace korvane::remotes {

// Digest of content: "sha256:" and the lower-case hex SHA-256.
inline std::string DigestOf(std::string_view data) { return base::Sha256Digest(data); }

// The payload a signed schema 1 manifest was signed over: the document cut
// at the first signature's "formatLength" with its "formatTail" appended.
base::Result<std::string> StripSchema1Signature(std::string_view manifest);

}  // namespace korvane::remotes

// SHA-256 digests ("sha256:" + 64 lower-case hex digits) and OCI chain IDs.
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

// Checks the form "<algorithm>:<hex>" for sha256 (64 lower-case hex digits)
// and sha512 (128).
base::Error ValidateDigest(std::string_view digest);

// OCI ChainID over diff IDs, base layer first: empty list -> "", one -> the
// diff ID, else sha256 of "<chain of the rest> <last diff ID>".
std::string ChainID(const std::vector<std::string>& diffIDs);

}  // namespace korvane::oci

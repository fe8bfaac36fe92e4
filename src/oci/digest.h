// SHA-256 digests ("sha256:" + 64 lower-case hex digits) and OCI chain IDs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::oci {

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// "sha256:" + Sha256Hex(data).
std::string FromBytes(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // "sha256:<hex>"; the hasher must not be updated afterwards.
  std::string Digest();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Checks the form "<algorithm>:<hex>" for sha256 (64 lower-case hex digits)
// and sha512 (128).
base::Error ValidateDigest(std::string_view digest);

// OCI ChainID over diff IDs, base layer first: empty list -> "", one -> the
// diff ID, else sha256 of "<chain of the rest> <last diff ID>".
std::string ChainID(const std::vector<std::string>& diffIDs);

}  // namespace korvane::oci

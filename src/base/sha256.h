// SHA-256 of content, as OCI digests write it: "sha256:" + 64 lower-case hex
// digits. OpenSSL's implementation (SHA-NI where the CPU has it).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvane::base {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // "sha256:<hex>"; the hasher starts afresh afterwards.
  std::string Digest();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// "sha256:" + Sha256Hex(data).
std::string Sha256Digest(std::string_view data);

}  // namespace korvane::base

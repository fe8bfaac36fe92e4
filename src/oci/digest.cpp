#include "oci/digest.h"

namespace korvane::oci {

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

// What a pull leaves on its target, read the way a user of the mount-info
// files would, without the service's own code: chain IDs (the names of the
// mount-info files) and the mount records themselves.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace korvane::testing {

// The diff IDs of a resolve answer's layers, base layer first.
inline std::vector<std::string> DiffIDs(const nlohmann::json& layers) {
  std::vector<std::string> d;
  for (const auto& l : layers) d.push_back(l["Diff"]["digest"]);
  return d;
}

// The OCI chain ID over diff IDs, base layer first.
inline std::string ChainID(const std::vector<std::string>& diffIDs) {
  std::string chain;
  for (const auto& d : diffIDs) chain = chain.empty() ? d : "sha256:" + base::Sha256Hex(chain + " " + d);
  return chain;
}

inline std::string ChainID(const nlohmann::json& layers) { return ChainID(DiffIDs(layers)); }

// Mounts mount-info records at target with plain mount(2) calls, read-only.
inline bool MountRecords(const nlohmann::json& records, const std::string& target, std::string* why) {
  for (const auto& r : records) {
    std::string type = r["Type"], source = r["Source"];
    if (type == "bind") {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        *why = "bind " + source + ": " + strerror(errno);
        return false;
      }
      continue;
    }
    std::string data;
    for (const auto& o : r["Options"]) data += (data.empty() ? "" : ",") + o.get<std::string>();
    if (::mount(source.c_str(), target.c_str(), type.c_str(), MS_RDONLY, data.c_str()) != 0) {
      *why = type + " " + data + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace korvane::testing

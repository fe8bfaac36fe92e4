// Readers for descriptors and image configs (nlohmann based: .cpp use only).
#pragma once

#include "base/jsonread.h"
#include "oci/descriptor.h"

namespace korvane::oci {

base::Error ReadPlatform(const base::json::Value* v, std::optional<Platform>& out);
base::Error ReadDescriptor(const base::json::Value* v, Descriptor& out);
base::Error ReadImageConfig(const base::json::Value* v, ImageConfig& out);

}  // namespace korvane::oci

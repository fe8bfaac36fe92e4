// Readers of descriptors and image configurations with the JSON reader
// (base/jsonread.h), shared by the request records and the registry's
// documents.
#pragma once

#include <memory>
#include <string_view>

#include "base/jsonread.h"
#include "oci/descriptor.h"
#include "oci/manifest.h"

namespace korvane::oci {

// A descriptor; what names it, platformWhat its platform, in type errors
// ("Descriptor" and "platform" in requests, "v1.Descriptor" and
// "v1.Platform" in documents).
std::unique_ptr<base::json::Target> DescriptorTarget(Descriptor& out, std::string_view what,
                                                     std::string_view platformWhat = "v1.Platform");
// The "config" object of an image configuration.
std::unique_ptr<base::json::Target> ImageConfigTarget(ImageConfig& out);
// An RFC 3339 time in a JSON string; any other kind of value is refused with
// "Time.UnmarshalJSON: input is not a JSON string".
std::unique_ptr<base::json::Target> TimeTarget(std::optional<Time>& out);

}  // namespace korvane::oci

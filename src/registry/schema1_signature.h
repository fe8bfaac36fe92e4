// The signature stripping of signed Docker schema 1 manifests (their digest
// is taken over the payload that was signed).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::registry {

// The payload a signed schema 1 manifest was signed over: the document cut
// at the first signature's "formatLength" with its "formatTail" appended.
base::Result<std::string> StripSchema1Signature(std::string_view manifest);

}  // namespace korvane::registry

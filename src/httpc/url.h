// The URL splitting the transport uses (base/url.h).
#pragma once

#include <string>

#include "base/url.h"

namespace korvane::httpc {

using base::SplitURL;
using base::URLParts;

}  // namespace korvane::httpc

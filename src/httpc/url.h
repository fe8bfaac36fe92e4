// IP address helpers of the transport (URLs are split by base/url.h).
#pragma once

#include <string>

#include "base/url.h"

namespace korvane::httpc {

using base::SplitURL;
using base::URLParts;

// True for a textual IPv4 or IPv6 address; fills the 16-byte form (IPv4 as
// IPv4-mapped IPv6).
bool ParseIP(const std::string& text, unsigned char out[16]);
bool IsLoopbackIP(const unsigned char ip[16]);

}  // namespace korvane::httpc

// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet without padding that JOSE signatures use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

// Standard alphabet, padded (OpenSSL's encoder).
std::string Base64Encode(std::string_view data);
// Strict decoding of the standard padded form: no white space, length a
// multiple of four, padding only at the end, zero left-over bits ignored.
// Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
// Standard alphabet with any white space (line breaks of PEM bodies) skipped.
Result<std::string> Base64DecodeLines(std::string_view text);
// URL-safe alphabet, no padding; left-over bits must be zero.
Result<std::string> Base64URLDecodeRaw(std::string_view text);

}  // namespace korvane::base

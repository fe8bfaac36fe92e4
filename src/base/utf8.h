// UTF-8 decoding shared by the text and JSON writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::base {

// Decodes the sequence starting at s[i]. Returns the code point and sets
// *len to its byte length, or returns -1 with *len = 1 for a byte that does
// not start a valid, shortest-form sequence (surrogates and values above
// U+10FFFF are invalid).
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

}  // namespace korvane::base

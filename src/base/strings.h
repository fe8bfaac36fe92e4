// Small string helpers.
#pragma once

#include <string_view>

namespace korvane::base {

// Whether a and b are equal, ASCII letters compared without regard to case
// (header names, JSON field names).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace korvane::base

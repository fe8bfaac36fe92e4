// Small text helpers used across the program. They work on ASCII bytes only:
// header names, host names, settings and hexadecimal digits are ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// s without leading and trailing blanks (space, tab, CR, LF).
std::string_view TrimSpace(std::string_view s);

// Whether s holds a NUL byte (no such path, device or name reaches the kernel).
bool HasNul(std::string_view s);

// Appends two hexadecimal digits per byte, lower case unless upper is set.
void AppendHex(std::string& out, const void* data, size_t n, bool upper = false);
std::string Hex(const void* data, size_t n);

// One item of a setting list "name=value,name=value".
struct Setting {
  std::string_view Item;  // "name=value" as written
  std::string_view Name;
  std::string_view Value;
};

// Calls fn for each item of a comma-separated setting list, in order, and
// stops at the first error. Empty items are skipped; an item without '='
// fails with: <what> "<item>": want name=value.
Error ForEachSetting(std::string_view text, std::string_view what, const std::function<Error(const Setting&)>& fn);

// value as a decimal number in [0, max]; false when it is anything else.
bool ParseDecimal(std::string_view value, uint64_t max, uint64_t& out);

}  // namespace korvane::base

/*
 * Turns text, file modes and floating-point numbers into their printed forms for the formatting
 * templates. Quote decodes its text rune by rune and asks IsPrintRune which runes may stand as
 * they are. The mode and float conversions work alone, and no state is kept between calls.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"

namespace korvane::base {

namespace {

bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  fmt::memory_buffer out;
  auto it = fmt::appender(out);
  *it++ = '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      it = fmt::format_to(it, "\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      *it++ = '\\';
      *it++ = static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out.append(std::string_view("\\a")); break;
        case '\b': out.append(std::string_view("\\b")); break;
        case '\f': out.append(std::string_view("\\f")); break;
        case '\n': out.append(std::string_view("\\n")); break;
        case '\r': out.append(std::string_view("\\r")); break;
        case '\t': out.append(std::string_view("\\t")); break;
        case '\v': out.append(std::string_view("\\v")); break;
        default:
          if (r < 0x80) it = fmt::format_to(it, "\\x{:02x}", r);
          else if (r < 0x10000) it = fmt::format_to(it, "\\u{:04x}", r);
          else it = fmt::format_to(it, "\\U{:08x}", r);
      }
    }
    i += len;
  }
  *it++ = '"';
  return fmt::to_string(out);
}

std::string FileModeString(uint32_t m) {
  static const char kTypes[] = "dalTLDpSugct?";
  std::string out;
  // Bit 31 selects the first letter, bit 30 the second and so on. Several may be set, so the
  // result can exceed ten characters; 1<<31 with octal 755 gives "drwxr-xr-x".
  for (int i = 0; i < 13; ++i) {
    if (m & (1u << (31 - i))) out += kTypes[i];
  }
  if (out.empty()) out += '-';
  static const char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out += (m & (1u << (8 - i))) ? kRwx[i] : '-';
  }
  return out;
}

namespace detail {

fmt::appender AppendFloat(fmt::appender out, double v) {
  if (std::isinf(v)) return fmt::format_to(out, "{}", v > 0 ? "+Inf" : "-Inf");
  if (std::isnan(v)) return fmt::format_to(out, "NaN");
  // The fewest %g digits that read back as v.
  char buf[64];
  // Precision rises until the text reads back: 0.1 stops at one digit, and 100 prints as 1e+02
  // because one digit is already enough. Seventeen digits suffice for any finite IEEE double.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return fmt::format_to(out, "{}", std::string_view(buf));
}

}  // namespace detail

}  // namespace korvane::base

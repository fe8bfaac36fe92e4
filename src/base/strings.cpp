/*
 * Converts case, trims, writes hexadecimal and parses setting lists and numbers. TrimSpace and the
 * fields of Setting are views into the caller's text and must not outlive it.
 */
#include "base/strings.h"

#include <cctype>
#include <charconv>

namespace korvane::base {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast matters where char is signed: std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void AppendHex(std::string& out, const void* data, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  out.reserve(out.size() + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
}

std::string Hex(const void* data, size_t n) {
  std::string out;
  AppendHex(out, data, n);
  return out;
}

Error ForEachSetting(std::string_view text, std::string_view what, const std::function<Error(const Setting&)>& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    // After the last item this is one past the size, which ends the loop.
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Errorf("{} {:q}: want name=value", what, std::string(item));
    // The first '=' splits, so "a=b=c" has the value "b=c". An empty name or value is passed on
    // for fn to judge.
    if (Error err = fn(Setting{item, item.substr(0, eq), item.substr(eq + 1)})) return err;
  }
  return Error();
}

bool ParseDecimal(std::string_view value, uint64_t max, uint64_t& out) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // from_chars stops at the first non-digit, so "12x" leaves ptr short of the end; it also reports
  // overflow. out is left untouched on failure.
  if (ec != std::errc() || ptr != value.data() + value.size() || value.empty() || v > max) return false;
  out = v;
  return true;
}

}  // namespace korvane::base

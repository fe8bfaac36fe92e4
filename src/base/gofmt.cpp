/*
 * Turns values and whole format strings into text appended to the caller's string. SprintfArgs
 * walks the format, builds a FmtSpec for each verb and hands it with the next argument to
 * FmtArg::Print, which calls the GoPrint overload for that argument's type. A missing verb and too
 * few or too many arguments do not fail: they leave a %!... mark in the output. No state is kept
 * between calls.
 */
#include "base/gofmt.h"

#include "base/utf8.h"

#include <cmath>
#include <cstdio>

namespace korvane::base {

namespace {

// False for the C0 and C1 controls, DEL, the soft hyphen, the line and paragraph separators and
// the byte order mark, which would be invisible or break the line if Quote copied them raw.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    char buf[16];
    // A byte that does not decode is shown by its own value, such as \xff. The loop still advances
    // by len afterwards, so DecodeRune has to set it on failure too.
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", r);
          else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
          else std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

void GoPrint(std::string& out, std::string_view s, const FmtSpec& spec) {
  if (spec.verb == 'q') out += Quote(s);
  else out.append(s);
}

void GoPrint(std::string& out, bool b, const FmtSpec&) { out += b ? "true" : "false"; }

void GoPrintInt(std::string& out, int64_t v, const FmtSpec& spec) {
  char buf[32];
  if (spec.verb == 'x') {
    // Negating v directly would overflow for the smallest int64. Adding 1 first keeps the negation
    // in range, and the 1 comes back in unsigned arithmetic: -1 gives 0, then 1, printed as -1.
    if (v < 0) std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(v + 1)) + 1ULL);
    else std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  }
  out += buf;
}

void GoPrintUint(std::string& out, uint64_t v, const FmtSpec& spec) {
  char buf[32];
  std::snprintf(buf, sizeof buf, spec.verb == 'x' ? "%llx" : "%llu", static_cast<unsigned long long>(v));
  out += buf;
}

void GoPrint(std::string& out, double v, const FmtSpec&) {
  // Shortest representation that reads back to the same value, like %v in Go.
  if (std::isinf(v)) { out += v > 0 ? "+Inf" : "-Inf"; return; }
  if (std::isnan(v)) { out += "NaN"; return; }
  char buf[64];
  // 17 significant digits are enough for a double to read back exactly, so the loop ends with a
  // faithful text even when no shorter one matches.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out += buf;
}

std::string SprintfArgs(std::string_view format, const FmtArg* args, size_t n, int* wrapIndex) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  size_t argi = 0;
  if (wrapIndex) *wrapIndex = -1;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') { out += c; continue; }
    if (i + 1 >= format.size()) { out += "%!(NOVERB)"; break; }
    FmtSpec spec;
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '+' || format[j] == '#')) {
      if (format[j] == '+') spec.plus = true;
      else spec.sharp = true;
      ++j;
    }
    if (j >= format.size()) { out += "%!(NOVERB)"; break; }
    char verb = format[j];
    i = j;
    if (verb == '%') { out += '%'; continue; }
    // Also keeps args from being touched when n is 0 and the pointer is null.
    if (argi >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    if (verb == 'w') {
      // Only the first %w is recorded; a later one prints like %v but leaves the index alone.
      if (wrapIndex && *wrapIndex < 0) *wrapIndex = static_cast<int>(argi);
      verb = 'v';
    }
    spec.verb = verb;
    args[argi++].Print(out, spec);
  }
  // Arguments no verb consumed are listed: format "a" with the argument 5 gives a%!(EXTRA 5).
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      args[k].Print(out, FmtSpec{});
    }
    out += ')';
  }
  return out;
}

std::string FileModeString(uint32_t m) {
  static const char kTypes[] = "dalTLDpSugct?";
  std::string out;
  // Letter i stands for bit 31 - i, so d is bit 31 and u bit 23. Several can be set, and then the
  // text grows: bit 23 with 0755 gives urwxr-xr-x, without a leading dash.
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

}  // namespace korvane::base

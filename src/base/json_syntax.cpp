/*
 * Rescans a JSON text from a known grammar position and returns the wording of the first error it
 * meets. Run picks the token that may follow that position and passes control to one scanning
 * method, each of which moves i_ onward. An empty string means no error was found, so callers pass
 * on only non-empty results. The scan covers one token, plus the separator before it, and does not
 * descend into nested values.
 */
#include "base/json_syntax.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace korvane::base::json {

namespace {

// 'x' for a printable character, '\xNN' otherwise.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  // Through unsigned char, a byte from 0x80 up formats as two hex digits and not as a negative
  // number: 0xe9 gives '\xe9'.
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

// Scans on from where the last valid token ended, in the state the grammar
// was in there, to the first byte it refuses, and words that byte.
class SyntaxScan {
 public:
  SyntaxScan(std::string_view s, size_t from) : s_(s), i_(from) {}

  // For {"a" 1} with state Key and the scan starting at offset 4, Blanks moves to the 1 at offset
  // 5, which is not a colon, so the result is "invalid character '1' after object key".
  std::string Run(After after) {
    Blanks();
    switch (after) {
      case After::Top: return Bad("after top-level value");
      case After::Key:
        if (End() || s_[i_] != ':') return Bad("after object key");
        ++i_;
        Blanks();
        return Value();
      case After::Member:
        if (End() || s_[i_] != ',') return Bad("after object key:value pair");
        ++i_;
        Blanks();
        return Key();
      case After::Element:
        if (End() || s_[i_] != ',') return Bad("after array element");
        ++i_;
        Blanks();
        return Value();
      case After::ObjectOpen: return Key();
      case After::Start:
      case After::ArrayOpen: return Value();
    }
    return "";
  }

 private:
  bool End() const { return i_ >= s_.size(); }
  void Blanks() {
    while (!End() && IsBlank(s_[i_])) ++i_;
  }
  // "unexpected end of JSON input" or "invalid character 'c' <context>".
  std::string Bad(std::string_view context) const {
    if (End()) return "unexpected end of JSON input";
    return "invalid character " + QuoteChar(s_[i_]) + " " + std::string(context);
  }
  std::string Key() {
    if (End() || s_[i_] != '"') return Bad("looking for beginning of object key string");
    return String();
  }
  // Opening brackets are refused here, so a caller that has already taken one has to pass
  // ObjectOpen or ArrayOpen as the state.
  std::string Value() {
    if (End()) return Bad("");
    char c = s_[i_];
    if (c == '"') return String();
    if (c == 't' || c == 'f' || c == 'n') return Literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
    if (c == '-' || IsDigit(c)) return Number();
    return Bad("looking for beginning of value");
  }
  std::string Literal(std::string_view lit) {
    // Starts at 1 because Value chose the literal by its first letter. In nul} the scan stops on
    // the brace, and that is the byte named.
    for (size_t k = 1; k < lit.size(); ++k) {
      ++i_;
      if (End() || s_[i_] != lit[k]) return Bad("in literal " + std::string(lit));
    }
    return "";
  }
  // At least one digit is required, which is what refuses "-", "1." and "1e+".
  std::string Digits() {
    if (End() || !IsDigit(s_[i_])) return Bad("in numeric literal");
    while (!End() && IsDigit(s_[i_])) ++i_;
    return "";
  }
  std::string Number() {
    if (s_[i_] == '-') ++i_;
    // A leading 0 is the whole integer part; in 01 the number ends before the 1.
    if (!End() && s_[i_] == '0') {
      ++i_;
    } else if (auto e = Digits(); !e.empty()) {
      return e;
    }
    if (!End() && s_[i_] == '.') {
      ++i_;
      if (auto e = Digits(); !e.empty()) return e;
    }
    if (!End() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!End() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto e = Digits(); !e.empty()) return e;
    }
    return "";
  }
  // Four hex digits after "\u".
  std::string Hex4(uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      // On entry i_ is on the u, so each round steps first. On success i_ is left just past the
      // fourth digit.
      ++i_;
      if (End()) return Bad("");
      char c = s_[i_];
      int h = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) return Bad("in \\u hexadecimal character escape");
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    ++i_;
    return "";
  }
  std::string String() {
    ++i_;
    while (true) {
      if (End()) return Bad("");
      auto c = static_cast<unsigned char>(s_[i_]);
      // i_ stays on the closing quote, since nothing is scanned after a complete string.
      if (c == '"') return "";
      if (c < 0x20) return Bad("in string literal");
      if (c >= 0x80) {
        size_t len = 0;
        if (DecodeRune(s_, i_, &len) < 0) return "invalid UTF-8 in string literal";
        i_ += len;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (End()) return Bad("");
      char e = s_[i_];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return Bad("in string escape code");
        ++i_;
        continue;
      }
      uint32_t cp;
      if (auto err = Hex4(cp); !err.empty()) return err;
      // A low surrogate may not come first, and a high one must be followed at once by an escaped
      // low one.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return "invalid surrogate in \\u escape";
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Hex4 leaves i_ at most at the end of the text, where substr gives an empty view and does
        // not throw.
        if (s_.substr(i_, 2) != "\\u") return "invalid surrogate in \\u escape";
        // Moves from the backslash to the u, where Hex4 expects to start.
        ++i_;
        uint32_t lo;
        if (auto err = Hex4(lo); !err.empty()) return err;
        if (lo < 0xDC00 || lo > 0xDFFF) return "invalid surrogate in \\u escape";
      }
    }
  }

  std::string_view s_;
  size_t i_;
};

}  // namespace

std::string SyntaxErrorText(const SyntaxErrorAt& at) { return SyntaxScan(at.Text, at.From).Run(at.State); }

}  // namespace korvane::base::json

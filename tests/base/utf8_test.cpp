// UTF-8 decoding (base/utf8.h) and what the writers that use it make of
// invalid text: log quoting escapes each bad byte, JSON replaces it.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/jsonw.h"

namespace korvane::base {
namespace {

TEST(UTF8, DecodesShortestFormsAndRefusesTheRest) {
  struct Case {
    std::string Text;
    int32_t Rune;  // -1: invalid (then the length is 1)
    size_t Len;
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xC2\x80", 0x80, 2},           // the smallest two-byte form
      {"\xC3\xA9", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},      // the smallest three-byte form
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},     // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3},     // just above them
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},  // the largest code point
      // Overlong forms.
      {"\xC0\xAF", -1, 1},
      {"\xC1\xBF", -1, 1},
      {"\xE0\x80\xAF", -1, 1},
      {"\xE0\x9F\xBF", -1, 1},
      {"\xF0\x82\x82\xAC", -1, 1},
      {"\xF0\x8F\xBF\xBF", -1, 1},
      // Surrogates and values past U+10FFFF.
      {"\xED\xA0\x80", -1, 1},
      {"\xED\xBF\xBF", -1, 1},
      {"\xF4\x90\x80\x80", -1, 1},
      {"\xF7\xBF\xBF\xBF", -1, 1},
      // Bytes that start nothing, and sequences cut short or broken.
      {"\x80", -1, 1},
      {"\xBF", -1, 1},
      {"\xF8\x88\x80\x80\x80", -1, 1},
      {"\xFE", -1, 1},
      {"\xFF", -1, 1},
      {"\xC3", -1, 1},
      {"\xE2\x82", -1, 1},
      {"\xF0\x9F\x98", -1, 1},
      {"\xE2\x28\xA1", -1, 1},
      {"\xC3\xC3\xA9", -1, 1},
      {"\xF0\x9F\x98\x41", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Text));
    size_t len = 99;
    EXPECT_EQ(DecodeRune(c.Text, 0, &len), c.Rune);
    EXPECT_EQ(len, c.Len);
  }
}

TEST(UTF8, DecodesAtAnOffsetWithinItsText) {
  const std::string s = "a\xC3\xA9\xE2\x82";  // "aé" and a cut-off euro sign
  size_t len = 0;
  EXPECT_EQ(DecodeRune(s, 1, &len), 0xE9);
  EXPECT_EQ(len, 2u);
  // The sequence at 3 would run past the end of s: invalid, never read beyond.
  EXPECT_EQ(DecodeRune(s, 3, &len), -1);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(DecodeRune(std::string_view(s).substr(0, 2), 1, &len), -1) << "é cut by the view";
}

TEST(UTF8, WritersHandleInvalidTextByteByByte) {
  const std::string bad = "a\xC0\xAF\xED\xA0\x80\xE2\x82\xACz";  // overlong '/', a surrogate, then a valid euro sign
  EXPECT_EQ(Quote(bad), "\"a\\xc0\\xaf\\xed\\xa0\\x80\xE2\x82\xACz\"");
  std::string json;
  AppendJsonString(json, bad);
  EXPECT_EQ(json, "\"a\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\xE2\x82\xACz\"");
}

}  // namespace
}  // namespace korvane::base

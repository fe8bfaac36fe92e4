// The pull reader: syntax, strings, numbers, nesting, skipping.
#include <gtest/gtest.h>

#include "base/jsonpull.h"

namespace korvane::base::json {
namespace {

// Skips one value and checks the end: the error text, or "" when valid.
std::string Check(const std::string& text) {
  // A failure stays in the reader, so the calls need no checks between them. The first failure
  // must also survive the Finish that follows it: "[1,]" has to report the ']' and not something
  // about the end of the text.
  Pull p(text);
  p.Skip();
  p.Finish();
  return p.Failed() ? p.Err().Text() : "";
}

TEST(Pull, SyntaxTable) {
  // Each row pairs an input with its exact message. Text that breaks off inside a token is an
  // unexpected end ("1.", "nul"), while a wrong character is named ("nulL"). "01" is a complete 0
  // with a stray 1 behind it. The last row is both too deep and unclosed; the depth message has to
  // win, so the limit must act before the end of the text is reached.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", ""},
      {" [1, -0, 2.5e-3, 1E+2, true, false, null, \"\", {\"a\":[{}]}] ", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null"},
      {"tru", "unexpected end of JSON input"},
      {"\"a", "unexpected end of JSON input"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {std::string("\"a\x01\""), "invalid character '\\x01' in string literal"},
      {"\"\xff\"", "invalid UTF-8 in string literal"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string literal"},  // an encoded surrogate
      {"\"\\udc00\"", "invalid surrogate in \\u escape"},
      {"\"\\ud800x\"", "invalid surrogate in \\u escape"},
      {"\"\\ud800\\u0041\"", "invalid surrogate in \\u escape"},
      {std::string(Pull::kMaxDepth, '[') + std::string(Pull::kMaxDepth, ']'), ""},
      {std::string(Pull::kMaxDepth + 1, '['), "exceeded max depth"},
  };
  // The cut keeps a failure readable, since the depth rows are at least kMaxDepth brackets long.
  for (const auto& [text, want] : cases) EXPECT_EQ(Check(text), want) << text.substr(0, 40);
}

TEST(Pull, StringsAndNumbersAsWritten) {
  // In a raw literal the backslashes reach the reader as JSON escapes, while the last element
  // holds its é as plain UTF-8 bytes.
  Pull p(R"(["a\"\\\/\b\f\n\r\tz", "\u00e9\ud83d\ude00\u0000", -12.5e3, "é"])");
  // The order of calls for a list: BeginArray, then NextElement before each value, until it
  // returns false at the closing bracket.
  p.BeginArray();
  ASSERT_TRUE(p.NextElement());
  EXPECT_EQ(p.String(), "a\"\\/\b\f\n\r\tz");
  ASSERT_TRUE(p.NextElement());
  // The pair d83d, de00 is one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, four bytes in
  // UTF-8. The zero byte is appended by count and must not end the string: seven bytes are
  // expected.
  EXPECT_EQ(p.String(), std::string("\xc3\xa9\xf0\x9f\x98\x80", 6) + std::string(1, '\0'));
  ASSERT_TRUE(p.NextElement());
  // Peek must leave the value in place, as Number reads the same one next.
  EXPECT_EQ(p.Peek(), Pull::Kind::Number);
  EXPECT_EQ(p.Number(), "-12.5e3");
  ASSERT_TRUE(p.NextElement());
  EXPECT_EQ(p.String(), "\xc3\xa9");
  // False alone does not tell the end of the list from a failure; the Failed check below does.
  EXPECT_FALSE(p.NextElement());
  p.Finish();
  EXPECT_FALSE(p.Failed()) << p.Err().Text();
}

TEST(Pull, ReadersKeepTypeErrorsApartFromSyntax) {
  struct Case {
    std::string text;
    std::string err;  // type error text, "" for none
  } cases[] = {
      {"5", ""},
      {"-9223372036854775808", ""},
      {"9223372036854775808", "json: cannot unmarshal number 9223372036854775808 into Go value of type int64 (field f)"},
      {"1.5", "json: cannot unmarshal number 1.5 into Go value of type int64 (field f)"},
      {"1e3", "json: cannot unmarshal number 1e3 into Go value of type int64 (field f)"},
      {"\"5\"", "json: cannot unmarshal string into Go value of type int64 (field f)"},
      {"[1,{}]", "json: cannot unmarshal array into Go value of type int64 (field f)"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    Pull p(c.text);
    int64_t v = 7;
    // A value of the wrong type is returned as an error, but the reader itself must not fail and
    // must move past the whole value. After "[1,{}]" Finish therefore finds the end of the text,
    // not the rest of the array.
    Error e = Read(p, v, "f");
    p.Finish();
    EXPECT_FALSE(p.Failed()) << c.text << ": " << p.Err().Text();
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.text;
  }
  // The edges of uint32_t: 4294967296 is 2^32, one too many, and -1 is below zero; 4294967295 is
  // the largest value that fits.
  uint32_t u = 0;
  Pull big("4294967296");
  EXPECT_TRUE(Read(big, u, "u"));
  Pull neg("-1");
  EXPECT_TRUE(Read(neg, u, "u"));
  Pull max("4294967295");
  EXPECT_FALSE(Read(max, u, "u"));
  EXPECT_EQ(u, 4294967295u);
}

TEST(Pull, ListLimitStopsTheReader) {
  std::vector<std::string> out;
  Pull ok(R"(["a","b","c"])");
  EXPECT_FALSE(ReadStrings(ok, out, 3, "l"));
  EXPECT_EQ(out.size(), 3u);
  // The text after "d" is not JSON. Reading on would give a syntax error instead of the limit's
  // message, so the message shows where the reader stopped.
  Pull over(R"(["a","b","c","d", this is never read)");
  // The limit is a failure of the reader, not a returned type error: the call returns no error,
  // and a caller has to ask Failed as well.
  EXPECT_FALSE(ReadStrings(over, out, 3, "l"));
  ASSERT_TRUE(over.Failed());
  EXPECT_EQ(over.Err().Text(), "json: too many entries in l (more than 3)");
}

TEST(FieldMatcher, ExactMatchWinsAndCaseFoldedKeysSortFirst) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<int> read;  // Match per key
  } cases[] = {
      {{"Image"}, {0}},
      {{"image", "Image"}, {0, 0}},       // the exact key replaces a folded one
      {{"Image", "image"}, {0, -1}},      // and is never replaced by one
      {{"image", "IMAGE"}, {0, 0}},       // "IMAGE" sorts before "image"
      {{"IMAGE", "image"}, {0, -1}},
      {{"image", "image"}, {0, 0}},       // the same key again: the later one
      {{"Image", "Image"}, {0, 0}},
      {{"Other", "imagex"}, {-1, -1}},
  };
  for (const auto& c : cases) {
    // The matcher remembers which key it took last, so each case needs its own. With one field
    // registered, Match gives index 0 for a key to be read and -1 for one to be skipped.
    FieldMatcher m("R", {"Image"});
    // The keys go in one after another, as the order decides. After "IMAGE", "image" gets -1
    // because 'I' (0x49) sorts before 'i' (0x69); the other way round both are read.
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(m.Match(c.keys[i]), c.read[i]) << c.keys[i];
  }
}

}  // namespace
}  // namespace korvane::base::json

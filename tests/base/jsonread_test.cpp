// The JSON reader: syntax, strings, numbers, nesting, limits, key matching.
#include <gtest/gtest.h>

#include "base/jsonread.h"

namespace korvane::base::json {
namespace {

// Reads one value, skipping it: the syntax or limit error text, or "" when valid.
std::string Check(const std::string& text) {
  bool present = false;
  // No place for type errors is passed, so one would come back as the result. The valid rows thus
  // also show that this target takes objects, lists and numbers alike. The temporary that Presence
  // returns lasts until the end of the full expression, which covers the whole Read.
  Error e = Read(text, *Presence(&present));
  return e ? e.Text() : "";
}

TEST(JsonRead, SyntaxTable) {
  // The row with the zero byte gives its length, 3, because a plain literal would end at that byte
  // and leave a valid "{}". Of a byte order mark only the first byte, 0xef, is named, as reading
  // stops there.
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
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},  // no byte order mark
      {std::string("{}\0", 3), "invalid character '\\x00' after top-level value"},
      {std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), ""},
      {std::string(kMaxDepth + 1, '['), "exceeded max depth"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Check(text), want) << text.substr(0, 40);
}

// Takes every scalar of a list as its text ("n:" before numbers as written).
class Collect : public Target {
 public:
  // Keeps a reference to the caller's vector, which must outlive this target.
  explicit Collect(std::vector<std::string>& out) : Target("", Name()), out_(out) {}
  Error String(std::string&& s) override {
    out_.push_back(std::move(s));
    return Error();
  }
  // The text is a view, so it is copied into a string of its own. The prefix keeps the number 0
  // apart from the string "0".
  Error Number(std::string_view text) override {
    out_.push_back("n:" + std::string(text));
    return Error();
  }
  // Each array gets its own Items, but they all lead back to this one Collect, so a nested array
  // would be flattened into the same list. The limits are not applied here.
  std::unique_ptr<Elements> Array(const Limits&, Error*) override { return std::make_unique<Items>(*this); }

 private:
  struct Items : Elements {
    explicit Items(Collect& c) : C(c) {}
    // Hands out the Collect itself for each element, as a plain pointer without ownership. It
    // holds no state for a single element, so it can be used again at once.
    Target* Next(Error*) override { return &C; }
    // Nothing is left to do per element: String and Number have already appended it.
    void Done(Error) override {}
    Error End() override { return Error(); }
    Collect& C;
  };
  std::vector<std::string>& out_;
};

TEST(JsonRead, StringsAndNumbersAsWritten) {
  std::vector<std::string> got;
  Collect c(got);
  // 18446744073709551616 is 2^64, one more than a uint64_t holds. It passes because a number
  // reaches the target as text and is not converted on the way.
  Error e = Read(R"(["a\"\\\/\b\f\n\r\tz", "\u00e9\ud83d\ude00\u0000", -12.5e3, 0, -7, 18446744073709551616, "é"])", c);
  ASSERT_FALSE(e) << e.Text();
  const std::vector<std::string> want = {
      "a\"\\/\b\f\n\r\tz", std::string("\xc3\xa9\xf0\x9f\x98\x80", 6) + std::string(1, '\0'),
      "n:-12.5e3",         "n:0",
      "n:-7",              "n:18446744073709551616",
      "\xc3\xa9",
  };
  EXPECT_EQ(got, want);
}

TEST(JsonRead, TypeErrorsApartFromSyntax) {
  struct Case {
    std::string Text;
    std::string Err;  // type error text, "" for none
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
    int64_t v = 7;
    Error typeErr;
    // With a place for the type error given, the result carries only syntax and limit errors. For
    // "1.5" the result is therefore empty and typeErr holds the message.
    Error e = Read(c.Text, *Into(v, "f"), {}, &typeErr);
    EXPECT_FALSE(e) << c.Text << ": " << e.Text();
    EXPECT_EQ(typeErr ? typeErr.Text() : "", c.Err) << c.Text;
    // Without a place for it the type error is the result.
    EXPECT_EQ(Read(c.Text, *Into(v, "f")).Text(), typeErr.Text()) << c.Text;
  }
  // Starts at a value other than 0, so that a null which wrongly stored 0 would show.
  int64_t keep = 7;
  EXPECT_FALSE(Read("null", *Into(keep, "f")));
  EXPECT_EQ(keep, 7) << "null leaves the value";
  uint32_t u = 0;
  EXPECT_TRUE(Read("4294967296", *Into(u, "u")));
  EXPECT_TRUE(Read("-1", *Into(u, "u")));
  EXPECT_FALSE(Read("4294967295", *Into(u, "u")));
  // Holds the largest uint32_t, 2^32 - 1, from the one accepted reading.
  EXPECT_EQ(u, 4294967295u);
  // A syntax error comes before a type error read earlier.
  EXPECT_EQ(Read("\"5\" x", *Into(keep, "f")).Text(), "invalid character 'x' after top-level value");
}

TEST(JsonRead, ListLimitStopsTheReader) {
  std::vector<std::string> out;
  // Exactly as many entries as the limit allows: three pass, and the fourth below is what stops
  // the reader.
  EXPECT_FALSE(Read(R"(["a","b","c"])", *Into(out, "l"), {3}));
  EXPECT_EQ(out.size(), 3u);
  Error e = Read(R"(["a","b","c","d", this is never read)", *Into(out, "l"), {3});
  EXPECT_EQ(e.Text(), "json: too many entries in l (more than 3)");
  std::map<std::string, std::string> m;
  // The limit counts the entries of a map as it does those of a list. The message names the
  // target, here with its record as "R.m", where the list above has the plain "l".
  e = Read(R"({"a":"1","b":"2","c":"3","d":"4", never read)", *Into(m, Name("R", "m")), {3});
  EXPECT_EQ(e.Text(), "json: too many entries in R.m (more than 3)");
}

// A reading stopped inside nested containers (a syntax error, a limit)
// tears them down innermost first; what was not closed is not handed over.
TEST(JsonRead, StoppedInsideContainers) {
  struct R {
    std::map<std::string, std::string> M;
    std::vector<std::string> L;
  };
  // The first text breaks off inside the map. In the second the map is closed but its record is
  // not; it also has an object where "l" wants a string, and the syntax error has to win over that
  // type error. In the third the fourth entry of "m" goes over the limit of 3.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"m":{"a":"1","b":)", "unexpected end of JSON input"},
      {R"({"m":{"a":"1"},"l":["x",{"m":{"a":1}} ])", "unexpected end of JSON input"},
      {R"([{"m":{"a":"1","b":"2","c":"3","d":"4"}}])", "json: too many entries in R.m (more than 3)"},
  };
  for (const auto& [text, want] : cases) {
    std::vector<R> out;
    // Each element of the list is read through an Object target of its own, built by the callback
    // for that R.
    auto target = List<R>(out, "[]R", "R", [](R& r) {
      return Object(r, {.Type = "struct R", .What = "R", .Record = "R"}, [](Fields& f, R& r) { f.Add("m", r.M).Add("l", r.L); });
    });
    // Puts the bare records inside a list as well, so that in all cases the stop comes with a list
    // still open. The list is never closed, which fits the expected errors.
    std::string text2 = text[0] == '[' ? text : "[" + text;
    EXPECT_EQ(Read(text2, *target, {3}).Text(), want) << text;
    // A record joins the list only once it is closed. Even the finished map of the second text
    // must not bring a half-read R into out.
    EXPECT_TRUE(out.empty()) << text;
  }
  R r;
  // The old entry tells three outcomes apart: "k" still there means the map was never emptied, "a"
  // means a half-read map was handed over, and empty is what is wanted.
  r.M = {{"k", "v"}};
  auto target = Object(r, {.Type = "R", .What = "R", .Record = "R"}, [](Fields& f, R& r) { f.Add("m", r.M); });
  EXPECT_EQ(Read(R"({"m":{"a":"1",)", *target).Text(), "unexpected end of JSON input");
  EXPECT_TRUE(r.M.empty()) << "emptied when its key came, the entries read before the stop not handed over";
}

TEST(JsonRead, ExactMatchWinsAndCaseFoldedKeysSortFirst) {
  struct Case {
    std::vector<std::string> Keys;
    std::vector<bool> Read;  // whether each key's value is read into the field
  } cases[] = {
      {{"Image"}, {true}},
      {{"image", "Image"}, {true, true}},    // the exact key replaces a folded one
      {{"Image", "image"}, {true, false}},   // and is never replaced by one
      {{"image", "IMAGE"}, {true, true}},    // "IMAGE" sorts before "image"
      {{"IMAGE", "image"}, {true, false}},
      {{"image", "image"}, {true, true}},    // the same key again: the later one
      {{"Image", "Image"}, {true, true}},
      {{"Other", "imagex"}, {false, false}},
  };
  for (const auto& c : cases) {
    std::string image;
    // Fields remembers the key it took for "Image", so each case starts with a new one.
    Fields f("R");
    f.Add("Image", image);
    for (size_t i = 0; i < c.Keys.size(); ++i) {
      Error stop;
      // Key returns the target for the value, or null when the value is to be skipped. No value is
      // read here, only the choice is tested; Done closes each key before the next one comes.
      EXPECT_EQ(f.Key(c.Keys[i], &stop) != nullptr, c.Read[i]) << c.Keys[i];
      f.Done(Error());
    }
  }
  // Read whole: the exact key's value wins wherever it stands.
  struct R {
    std::string Image;
  } r;
  auto target = Object(r, {.Type = "R", .What = "R", .Record = "R"}, [](Fields& f, R& r) { f.Add("Image", r.Image); });
  // Traced: "lower" is read, "upper" replaces it because "IMAGE" sorts before "image", the exact
  // key replaces that, and "iMaGe" can no longer displace it.
  ASSERT_FALSE(Read(R"({"image":"lower","IMAGE":"upper","Image":"exact","iMaGe":"any"})", *target));
  EXPECT_EQ(r.Image, "exact");
  // The same target is used again. The exact key seen in the first reading must not count in this
  // one, or "any" would be skipped and "exact" would stay.
  ASSERT_FALSE(Read(R"({"iMaGe":"any"})", *target));
  EXPECT_EQ(r.Image, "any");
}

}  // namespace
}  // namespace korvane::base::json

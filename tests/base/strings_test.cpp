#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace korvane::base {
namespace {

TEST(Strings, CaseTrimNulHex) {
  EXPECT_EQ(ToLower("Content-Type: A1"), "content-type: a1");
  EXPECT_EQ(ToUpper("warn-1"), "WARN-1");
  struct {
    std::string_view In, Want;
  } trims[] = {{"", ""}, {" \t\r\n", ""}, {"  a b \r\n", "a b"}, {"x", "x"}, {"\tx\t", "x"}};
  for (const auto& c : trims) EXPECT_EQ(TrimSpace(c.In), c.Want) << '"' << c.In << '"';
  EXPECT_FALSE(HasNul("/dev/vdb"));
  EXPECT_TRUE(HasNul(std::string_view("/dev\0/vdb", 9)));
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(Hex(bytes, sizeof bytes), "000fa5ff");
  std::string out = "%";
  AppendHex(out, bytes + 2, 1, true);
  EXPECT_EQ(out, "%A5");
}

TEST(Strings, SettingLists) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto collect = [&](const Setting& s) -> Error {
    seen.emplace_back(std::string(s.Name), std::string(s.Value));
    return Error();
  };
  ASSERT_FALSE(ForEachSetting(",a=1,,b=,c=x=y,", "limit", collect));
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", ""}, {"c", "x=y"}};
  EXPECT_EQ(seen, want);

  Error err = ForEachSetting("a=1,broken,b=2", "limit", collect);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "limit \"broken\": want name=value");

  // The first error of fn stops the walk.
  int calls = 0;
  err = ForEachSetting("a=1,b=2", "limit", [&](const Setting& s) -> Error {
    ++calls;
    return New(std::string(s.Item));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Text(), "a=1");

  struct {
    std::string_view Text;
    uint64_t Max;
    bool Ok;
    uint64_t Want;
  } numbers[] = {{"0", 10, true, 0},     {"10", 10, true, 10},   {"11", 10, false, 0}, {"", 10, false, 0},
                 {"1x", 10, false, 0},   {"-1", 10, false, 0},   {" 1", 10, false, 0},
                 {"18446744073709551616", ~uint64_t{0}, false, 0}};
  for (const auto& c : numbers) {
    uint64_t v = 99;
    EXPECT_EQ(ParseDecimal(c.Text, c.Max, v), c.Ok) << c.Text;
    EXPECT_EQ(v, c.Ok ? c.Want : 99) << c.Text;
  }
}

}  // namespace
}  // namespace korvane::base

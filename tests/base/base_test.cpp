// Errors, value printing, the logger line form, flags and JSON writing.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/jsonread.h"
#include "base/base64.h"
#include "base/jsonw.h"
#include "base/log.h"
#include "base/verify.h"

namespace korvane::base {
namespace {

TEST(Error, WrappingForms) {
  // Kept in a variable because Is and SameAs look for this very error further down the chain.
  Error timedout = New("Timedout");
  Error wrapped = Wrapf(timedout, "Failed to find disk {}", "/dev/sdb");
  EXPECT_EQ(wrapped.Text(), "Failed to find disk /dev/sdb: Timedout");
  EXPECT_TRUE(Is(wrapped, timedout));
  EXPECT_TRUE(RootCause(wrapped).SameAs(timedout));

  // Cause makes the argument a link in the chain as well as text. The same error passed bare, as
  // in "no wrap {}" below, is only printed and leaves nothing to unwrap.
  Error formatted = Errorf("manifest {}: {}", "x", Cause(timedout));
  EXPECT_EQ(formatted.Text(), "manifest x: Timedout");
  EXPECT_TRUE(Is(formatted, timedout)) << "Is sees through a cause";
  EXPECT_TRUE(RootCause(formatted).SameAs(formatted)) << "RootCause stops at format wrapping";
  // The walk passes the Wrap layer and ends at the Errorf one, although Is can still reach
  // timedout beneath it.
  EXPECT_TRUE(RootCause(Wrap(formatted, "outer")).SameAs(formatted));

  Error same = New("Timedout");
  EXPECT_FALSE(Is(wrapped, same)) << "identity, not text";
  EXPECT_FALSE(Errorf("no wrap {}", timedout).Unwrap());
  Error noCause = Errorf("manifest {}: {}", "x", Cause(Error()));
  EXPECT_EQ(noCause.Text(), "manifest x: <nil>");
  EXPECT_FALSE(noCause.Unwrap()) << "a cause that is no error wraps nothing";
  // A caller can therefore wrap a result without first testing whether it holds an error.
  EXPECT_FALSE(Wrap(Error(), "msg")) << "wrapping no error gives no error";
}

TEST(Error, KindsThroughChains) {
  // The path error sits under both forms of wrapping, Errorf with Cause and then Wrap, so As and
  // ErrnoOf have to pass through each. 28 is ENOSPC on Linux, which gives the text at the end of
  // the message.
  Error e = Wrap(Errorf("write: {}", Cause(PathError("open", "/x/y", 28))), "Failed to apply");
  EXPECT_EQ(e.Text(), "Failed to apply: write: open /x/y: No space left on device");
  ASSERT_NE(As<PathKind>(e), nullptr);
  EXPECT_EQ(As<PathKind>(e)->Path, "/x/y");
  EXPECT_EQ(ErrnoOf(e), 28);
  // The lookup goes by kind: a path error carries an errno but does not count as a SyscallKind.
  EXPECT_EQ(As<SyscallKind>(e), nullptr);
  Error nf = NotFound("content at u not found", New("not found"));
  EXPECT_TRUE(IsNotFound(Wrap(nf, "a")));
  EXPECT_FALSE(IsAlreadyExists(nf));
}

struct Rec {
  std::string A;
  int64_t B;
  std::vector<std::string> C;
};

}  // namespace
}  // namespace korvane::base

// A specialization of fmt::formatter cannot be declared inside korvane::base, so the namespaces
// are closed above and reopened below. It has to stand before the first Sprintf of a Rec.
template <>
struct fmt::formatter<korvane::base::Rec> : korvane::base::StructFormatter {
  // Plus comes from the base class and selects the form with field names: {A:x y B:-5 C:[a b]} for
  // {:+}, {x y -5 [a b]} for {}.
  format_context::iterator format(const korvane::base::Rec& r, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), Plus).Field("A", r.A).Field("B", r.B).Field("C", r.C).End();
  }
};

namespace korvane::base {
namespace {

TEST(Format, Verbs) {
  // Only braces are special in a format, so the lone % at the end is printed as it is.
  EXPECT_EQ(Sprintf("{}|{}|{}|{:q}|%", "x y", true, int64_t{-5}, "a\"b\n"), "x y|true|-5|\"a\\\"b\\n\"|%");
  EXPECT_EQ(Sprintf("{}", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("{}", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("{}", Error()), "<nil>");
  EXPECT_EQ(Sprintf("{}", FileMode{0755}), "-rwxr-xr-x");
  // Bits above the permissions print letters in place of the leading dash: bit 23 gives u, bit 20
  // gives t and, in the next check, bit 31 gives d. The nine permission characters do not change.
  EXPECT_EQ(Sprintf("{}", FileMode{0755 | (1u << 23) | (1u << 20)}), "utrwxr-xr-x");
  EXPECT_EQ(Sprintf("{}", FileMode{(1u << 31) | 0700}), "drwx------");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");

  Rec r{"x y", -5, {"a", "b"}};
  const Rec* none = nullptr;
  // A pointer prints as & and the value it points to, a null one as <nil>.
  EXPECT_EQ(Sprintf("{}|{:+}|{}|{}", r, r, &r, none), "{x y -5 [a b]}|{A:x y B:-5 C:[a b]}|&{x y -5 [a b]}|<nil>");
  // The q verb is handed on to the elements of the vector, hex keeps the sign in front (-255 is
  // -ff), and d prints a mode as a plain decimal: 0755 is 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(Sprintf("{:q} {:x} {:d} {}", std::vector<std::string>{"a"}, int64_t{-255}, FileMode{0755}, std::optional<int>()),
            "[\"a\"] -ff 493 <nil>");
  EXPECT_EQ(Sprintf("{{{}}} {} {}", "b", Error(), "c"), "{b} <nil> c");
  EXPECT_EQ(Sprintf("100%, {}", std::map<std::string, int64_t>{{"k", 1}}), "100%, map[k:1]");
  // The + passes through the map to its values, and q through the optional to its content.
  EXPECT_EQ(Sprintf("{:+} {:q}", std::map<std::string, Rec>{{"k", r}}, std::optional<std::string>("o")),
            "map[k:{A:x y B:-5 C:[a b]}] \"o\"");
}

TEST(Logger, LineForm) {
  struct Case {
    std::string Msg;
    std::string Want;
  };
  // Letters, digits and the marks in the third case leave a message bare; a blank, quote, colon or
  // tab puts it in quotes, with quotes, backslashes and tabs escaped. The empty message stays
  // bare.
  const Case cases[] = {
      {"plain", "msg=plain"},
      {"", "msg="},
      {"a-b.c_d/e@f^g+h", "msg=a-b.c_d/e@f^g+h"},
      {"with blank", "msg=\"with blank\""},
      {"quote\" and \\", "msg=\"quote\\\" and \\\\\""},
      {"colon:", "msg=\"colon:\""},
      {"tab\there", "msg=\"tab\\there\""},
  };
  for (const auto& c : cases) {
    std::string line = log::FormatLine(log::Level::Warning, c.Msg);
    // The timestamp differs from run to run, so the exact comparison starts after it.
    auto p = line.find(" level=");
    EXPECT_EQ(line.substr(p), " level=warning " + c.Want + "\n");
    EXPECT_EQ(line.rfind("time=\"", 0), 0u) << "the timestamp has a colon, so it is quoted";
  }
}

TEST(Logger, LevelsAndParsing) {
  // Names are read without regard to case, and warn and warning give the same level.
  for (auto [text, level] : std::vector<std::pair<std::string, log::Level>>{
           {"panic", log::Level::Panic}, {"FATAL", log::Level::Fatal}, {"Error", log::Level::Error},
           {"warn", log::Level::Warning}, {"WARNING", log::Level::Warning}, {"info", log::Level::Info},
           {"debug", log::Level::Debug}, {"trace", log::Level::Trace}}) {
    auto r = log::ParseLevel(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, level);
  }
  EXPECT_FALSE(log::ParseLevel("verbose").ok());

  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::SetLevel(log::Level::Debug);
  // Dropped, being below Debug; d and i pass. Once the level is Info, d2 is dropped too, which
  // leaves two lines.
  log::Tracef("t");
  log::Debugf("d");
  log::Infof("i {}", int64_t{1});
  log::SetLevel(log::Level::Info);
  log::Debugf("d2");
  // The sink refers to the local lines, so it must be taken out before the test returns.
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=debug msg=d\n"), std::string::npos);
  EXPECT_NE(lines[1].find("level=info msg=\"i 1\"\n"), std::string::npos);
}

TEST(Verify, CondMessages) {
  int flushed = 0;
  // The hook is shared by the whole process and its replacement refers to a local counter, so the
  // saved one is put back at the end.
  auto saved = verify::flush;
  verify::flush = [&] { ++flushed; };
  auto what = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const verify::AssertionFailure& e) {
      return e.what();
    }
    return "(no failure)";
  };
  EXPECT_EQ(what([] { verify::Cond(true, "x"); }), "(no failure)");
  EXPECT_EQ(what([] { verify::Cond(false); }), "assertion violated");
  EXPECT_EQ(what([] { verify::Cond(false, "disk {} missing"); }), "disk {} missing") << "a text alone is no format";
  EXPECT_EQ(what([] { verify::Cond(false, "disk {} missing", "sdb"); }), "disk sdb missing");
  EXPECT_EQ(what([] { verify::Cond(false, int64_t{42}); }), "42");
  // One flush for each of the four failing conditions, none for the one that held.
  EXPECT_EQ(flushed, 4);
  verify::flush = saved;
}

TEST(Flags, GoConventions) {
  struct Case {
    std::vector<std::string> Args;
    bool Ok;
    std::string Level;
    bool Live;
    std::vector<std::string> Rest;
  };
  // Parsing ends at the first argument that is no flag, or just after "--". In the third case x
  // ends it, so -loglevel info stays in Rest and the level keeps its default, debug. A boolean
  // flag takes a value only after "=", which is why client is not read as the value of -livedebug.
  const Case cases[] = {
      {{"-loglevel", "info"}, true, "info", false, {}},
      {{"--loglevel=warn", "-livedebug"}, true, "warn", true, {}},
      {{"-livedebug=false", "x", "-loglevel", "info"}, true, "debug", false, {"x", "-loglevel", "info"}},
      {{"-livedebug", "client", "resolve"}, true, "debug", true, {"client", "resolve"}},
      {{"--", "-livedebug"}, true, "debug", false, {"-livedebug"}},
      {{"-livedebug=yes"}, false, "", false, {}},
      {{"-nope"}, false, "", false, {}},
      {{"-loglevel"}, false, "", false, {}},
      {{"---x"}, false, "", false, {}},
  };
  for (const auto& c : cases) {
    // A new set for each case brings the defaults back; Parse writes through the pointers that
    // String and Bool return.
    FlagSet fs("t", FlagErrorHandling::Continue);
    std::string out;
    fs.SetOutput([&](const std::string& s) { out += s; });
    auto* level = fs.String("loglevel", "debug", "level");
    auto* live = fs.Bool("livedebug", false, "live");
    Error err = fs.Parse(c.Args);
    EXPECT_EQ(!err, c.Ok) << c.Args[0] << " " << err.Text();
    if (!c.Ok) {
      EXPECT_NE(out.find(err.Text()), std::string::npos) << "the error goes to the output before the usage";
      continue;
    }
    EXPECT_EQ(*level, c.Level);
    EXPECT_EQ(*live, c.Live);
    EXPECT_EQ(fs.Args(), c.Rest);
  }
  FlagSet fs("t", FlagErrorHandling::Continue);
  fs.SetOutput([](const std::string&) {});
  // No help flag is registered here, yet asking for it gives the ErrHelp error, which callers can
  // tell from a bad flag.
  EXPECT_TRUE(Is(fs.Parse({"-help"}), FlagSet::ErrHelp()));
}

TEST(Json, WriterEscapesAndIndent) {
  std::string s;
  AppendJsonString(s, std::string("<a>&\"\\\n\x01\xe2\x80\xa8\xff", 12));
  EXPECT_EQ(s, R"("\u003ca\u003e\u0026\"\\\n\u0001\u2028\ufffd")");
  JsonWriter w("   ");
  w.BeginObject().Key("a").BeginArray().EndArray().Key("b").BeginObject().EndObject().Key("c").BeginArray().Int(1).String("x").EndArray().EndObject();
  // Empty arrays and objects close on the same line; filled ones take a line for each element,
  // indented one step per level.
  EXPECT_EQ(w.str(), "{\n   \"a\": [],\n   \"b\": {},\n   \"c\": [\n      1,\n      \"x\"\n   ]\n}");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // The length is passed because the data holds a zero byte. fb ff 00 splits into 62, 63, 60, 0,
  // or +/8A, which pins the standard alphabet's last two characters.
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff\x00\x3e", 4)), "+/8APg==");
  EXPECT_EQ(*Base64Decode("YWI="), "ab");
  EXPECT_FALSE(Base64Decode("YW=I").ok());
}

TEST(Json, StrictReading) {
  bool present = false;
  // Read returns an error, so EXPECT_TRUE means refused: empty input, text after the value, and a
  // number beyond the range of a double. Blanks around the value are accepted.
  EXPECT_TRUE(json::Read("", *json::Presence(&present)));
  EXPECT_TRUE(json::Read("{} x", *json::Presence(&present)));
  EXPECT_TRUE(json::Read("1e400", *json::Presence(&present)));
  EXPECT_FALSE(json::Read(" {} ", *json::Presence(&present)));
  struct Doc {
    std::string Image;
  } d;
  auto doc = json::Object(d, {.Type = "Doc", .What = "Doc", .Record = "Doc"}, [](json::Fields& f, Doc& d) { f.Add("Image", d.Image); });
  // Keys match a field without regard to case, so all three name Image; the value left is that of
  // the exact spelling, which is also the last.
  ASSERT_FALSE(json::Read(R"({"image":"lower","IMAGE":"upper","Image":"exact"})", *doc));
  EXPECT_EQ(d.Image, "exact");
  ASSERT_FALSE(json::Read(R"({"iMaGe":"any"})", *doc));
  EXPECT_EQ(d.Image, "any");
  int64_t i = 7;
  EXPECT_FALSE(json::Read("null", *json::Into(i, "x")));
  EXPECT_EQ(i, 7) << "null leaves the value";
  // An integer accepts neither a fraction, even a zero one, nor a number in quotes, nor 2^63,
  // which is one more than INT64_MAX.
  EXPECT_TRUE(json::Read("1.0", *json::Into(i, "x")));
  EXPECT_TRUE(json::Read("\"1\"", *json::Into(i, "x")));
  EXPECT_TRUE(json::Read("9223372036854775808", *json::Into(i, "x")));
  EXPECT_FALSE(json::Read("9223372036854775807", *json::Into(i, "x")));
  EXPECT_EQ(i, INT64_MAX);
}

}  // namespace
}  // namespace korvane::base

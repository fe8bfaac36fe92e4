/*
 * Reads JSON step by step from a text in memory, without building a tree. Pull keeps a position, a
 * stack of open containers and the first error; Peek tells what comes next, and the caller then
 * takes that value, opens it or skips it. The Read functions above it use two error channels: a
 * syntax error or an exceeded limit is stored in the Pull and ends the reading, while a value of
 * the wrong type is consumed and returned as an Error, so reading can go on. Callers therefore
 * have to check both. FieldMatcher maps object keys to field indexes and keeps one type error per
 * field.
 */
#include "base/jsonpull.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"

namespace korvane::base::json {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 'x' for a printable character, '\xNN' otherwise.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789abcdef";
  // As a signed char, a byte from 0x80 up would give a negative index into kHex.
  auto u = static_cast<unsigned char>(c);
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes cp as UTF-8 in one to four bytes: 0x20AC becomes E2 82 AC. Surrogates are not checked
// here; ReadStringInto combines or refuses them before it calls.
void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// ---------------------------------------------------------------- Pull

void Pull::Fail(Error err) {
  // The first error stays, because later ones tend to be mere consequences of it.
  if (!err_) err_ = std::move(err);
}

// The byte at pos_ is the one named, so callers must leave pos_ on the refused byte. At the end of
// the text the context is dropped.
void Pull::SyntaxError(std::string_view context) {
  if (pos_ >= s_.size()) {
    Fail(New("unexpected end of JSON input"));
  } else {
    Fail(New("invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context)));
  }
}

void Pull::SkipBlanks() {
  while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
}

// Steps over blanks and then over c. On a mismatch pos_ stays on the offending byte for the error
// text.
bool Pull::Expect(char c, std::string_view context) {
  if (Failed()) return false;
  SkipBlanks();
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  SyntaxError(context);
  return false;
}

// Consumes blanks only, so it can be called repeatedly before a value is taken. The kind rests on
// the first byte alone: nux peeks as Null, and Null() finds the error. Invalid means that the Pull
// has failed, either earlier or just now.
Pull::Kind Pull::Peek() {
  if (Failed()) return Kind::Invalid;
  SkipBlanks();
  if (pos_ >= s_.size()) {
    SyntaxError("");
    return Kind::Invalid;
  }
  char c = s_[pos_];
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    default:
      if (c == '-' || IsDigit(c)) return Kind::Number;
      SyntaxError("looking for beginning of value");
      return Kind::Invalid;
  }
}

void Pull::Null() {
  if (Peek() != Kind::Null) return;
  if (s_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return;
  }
  // Walks over the matching letters so that the error names the first wrong one: for nulx that is
  // x.
  for (size_t i = 0; i < 4 && pos_ < s_.size() && s_[pos_] == "null"[i]; ++i) ++pos_;
  SyntaxError("in literal null");
}

// Also returns false on failure, so false counts as a value only while Failed() is not set.
bool Pull::Bool() {
  if (Peek() != Kind::Bool) return false;
  std::string_view lit = s_[pos_] == 't' ? "true" : "false";
  if (s_.substr(pos_, lit.size()) == lit) {
    pos_ += lit.size();
    return lit[0] == 't';
  }
  for (size_t i = 0; i < lit.size() && pos_ < s_.size() && s_[pos_] == lit[i]; ++i) ++pos_;
  SyntaxError(lit[0] == 't' ? "in literal true" : "in literal false");
  return false;
}

// The caller must have peeked a Number: the first read of s_[pos_] has no bounds check.
bool Pull::ReadNumber() {
  auto digits = [&]() {
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) {
      SyntaxError("in numeric literal");
      return false;
    }
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return true;
  };
  if (s_[pos_] == '-') ++pos_;
  // Nothing but a fraction or exponent may follow a leading 0. For 01 the number is 0, and the 1
  // is left for the next step to refuse, for example in Finish.
  if (pos_ < s_.size() && s_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return false;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  return true;
}

// Returns the number as written, without converting it, so no precision is lost here. The view
// points into the input text and must not outlive it. It is empty on failure.
std::string_view Pull::Number() {
  if (Peek() != Kind::Number) return {};
  size_t start = pos_;
  if (!ReadNumber()) return {};
  return s_.substr(start, pos_ - start);
}

// Decodes the string into out, or only checks it when out is null, which lets Skip pass over
// strings without copying. It appends, so out must be empty beforehand, and after a failure out
// may hold part of the string.
bool Pull::ReadStringInto(std::string* out) {
  // pos_ is at the opening quote.
  ++pos_;
  while (true) {
    size_t run = pos_;
    // Collects a run of plain ASCII so that it is appended in one go; a quote, a backslash, a
    // control byte or a byte from 0x80 up ends the run.
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(s_.data() + run, pos_ - run);
    if (pos_ >= s_.size()) {
      SyntaxError("");
      return false;
    }
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // JSON allows control characters in a string only in escaped form.
    if (c < 0x20) {
      SyntaxError("in string literal");
      return false;
    }
    if (c >= 0x80) {
      size_t len = 0;
      if (DecodeRune(s_, pos_, &len) < 0) {
        Fail(New("invalid UTF-8 in string literal"));
        return false;
      }
      // The bytes are copied as they stand once they have decoded as valid UTF-8.
      if (out) out->append(s_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= s_.size()) {
      SyntaxError("");
      return false;
    }
    char e = s_[pos_];
    // Zero marks the u escape, which is decoded below; none of the one-letter escapes produces a
    // zero byte.
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default:
        SyntaxError("in string escape code");
        return false;
    }
    if (plain) {
      if (out) *out += plain;
      ++pos_;
      continue;
    }
    // Expects pos_ on the u and, on success, leaves it just past the fourth digit. On a bad digit
    // pos_ stays there for the error text.
    auto hex4 = [&](uint32_t& cp) {
      cp = 0;
      for (int i = 0; i < 4; ++i) {
        ++pos_;
        int h = pos_ < s_.size() ? HexValue(s_[pos_]) : -1;
        if (h < 0) {
          SyntaxError("in \\u hexadecimal character escape");
          return false;
        }
        cp = cp << 4 | static_cast<uint32_t>(h);
      }
      ++pos_;
      return true;
    };
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      Fail(New("invalid surrogate in \\u escape"));
      return false;
    }
    // A high surrogate is half a character, so an escaped low one has to follow directly.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (s_.substr(pos_, 2) != "\\u") {
        Fail(New("invalid surrogate in \\u escape"));
        return false;
      }
      // Steps from the backslash to the u, where hex4 starts.
      ++pos_;
      if (!hex4(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        Fail(New("invalid surrogate in \\u escape"));
        return false;
      }
      // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The largest pair gives 0x10FFFF, so AppendRune needs no more than four bytes.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (out) AppendRune(*out, cp);
  }
}

std::string Pull::String() {
  std::string out;
  if (Peek() != Kind::String) return out;
  // A half-decoded string is not handed out; failure gives an empty one.
  if (!ReadStringInto(&out)) out.clear();
  return out;
}

bool Pull::Enter() {
  // Bounds the number of open containers, and with it the size of stack_. The check comes before
  // the bracket is consumed, so a refused container leaves no frame behind.
  if (stack_.size() >= kMaxDepth) {
    Fail(New("exceeded max depth"));
    return false;
  }
  return true;
}

void Pull::BeginObject() {
  if (Peek() != Kind::Object || !Enter()) return;
  ++pos_;
  stack_.push_back({false, false});
}

void Pull::BeginArray() {
  if (Peek() != Kind::Array || !Enter()) return;
  ++pos_;
  stack_.push_back({true, false});
}

bool Pull::NextKey(std::string& key) {
  // ReadStringInto appends, so a key variable reused across a loop would otherwise grow with each
  // key.
  key.clear();
  return NextKeyInto(&key);
}

// True means a key and its colon were read, and the caller must consume the value before calling
// again. False means the object was closed and its frame popped, or that reading failed; Failed()
// tells the two apart.
bool Pull::NextKeyInto(std::string* key) {
  if (Failed() || stack_.empty() || stack_.back().array) return false;
  SkipBlanks();
  Frame& f = stack_.back();
  // The closing brace is accepted only before a comma. In {"a":1,} the comma is taken first, and
  // the brace is then refused where a key should start.
  if (pos_ < s_.size() && s_[pos_] == '}') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (f.started) {
    if (!Expect(',', "after object key:value pair")) return false;
    SkipBlanks();
  }
  if (pos_ >= s_.size() || s_[pos_] != '"') {
    SyntaxError("looking for beginning of object key string");
    return false;
  }
  if (!ReadStringInto(key)) return false;
  if (!Expect(':', "after object key")) return false;
  f.started = true;
  return true;
}

// True promises only that the array was not closed here. The element is still unread: for [1,] the
// second call returns true, and the caller's Peek then refuses the bracket.
bool Pull::NextElement() {
  if (Failed() || stack_.empty() || !stack_.back().array) return false;
  SkipBlanks();
  Frame& f = stack_.back();
  if (pos_ < s_.size() && s_[pos_] == ']') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (f.started && !Expect(',', "after array element")) return false;
  f.started = true;
  return true;
}

// Passes over one whole value, checking its syntax on the way. It loops over stack_ and does not
// recurse, so nesting costs no call depth. The value is complete when the stack is back at its
// height on entry: for [1,2] it rises by one at the bracket and falls back when NextElement sees
// the end.
void Pull::Skip() {
  const size_t base = stack_.size();
  while (!Failed()) {
    if (stack_.size() > base) {
      bool more = stack_.back().array ? NextElement() : NextKeyInto(nullptr);
      if (Failed()) return;
      // A container just closed. If it was an inner one, its parent goes on with the next item.
      if (!more) {
        if (stack_.size() == base) return;
        continue;
      }
    }
    switch (Peek()) {
      case Kind::Invalid: return;
      case Kind::Null: Null(); break;
      case Kind::Bool: (void)Bool(); break;
      case Kind::Number: (void)Number(); break;
      case Kind::String: (void)ReadStringInto(nullptr); break;
      case Kind::Object: BeginObject(); break;
      case Kind::Array: BeginArray(); break;
    }
    if (stack_.size() == base) return;
  }
}

// To be called once the top-level value has been read to its end; after that only blanks may
// follow.
void Pull::Finish() {
  if (Failed()) return;
  SkipBlanks();
  if (pos_ < s_.size()) SyntaxError("after top-level value");
}

// ---------------------------------------------------------------- reading rules

std::string_view KindWord(Pull::Kind k) {
  switch (k) {
    case Pull::Kind::Null: return "null";
    case Pull::Kind::Bool: return "bool";
    case Pull::Kind::Number: return "number";
    case Pull::Kind::String: return "string";
    case Pull::Kind::Object: return "object";
    case Pull::Kind::Array: return "array";
    default: return "value";
  }
}

Error UnmarshalTypeError(std::string_view kind, std::string_view goType, std::string_view what) {
  return Errorf("json: cannot unmarshal %s into Go value of type %s (field %s)", std::string(kind),
                std::string(goType), std::string(what));
}

namespace {

// Skips the value of kind k and returns the type error for it.
Error WrongType(Pull& p, Pull::Kind k, std::string_view goType, std::string_view what) {
  std::string kind(KindWord(k));
  // Numbers are quoted in the message, as in "number 12", so the text is taken with Number() and
  // not skipped. Either way the value is consumed and p stands behind it.
  if (k == Pull::Kind::Number) {
    kind += " ";
    kind += p.Number();
  } else {
    p.Skip();
  }
  // The value itself was broken: the error is already in p, and a type error would only hide it.
  if (p.Failed()) return Error();
  return UnmarshalTypeError(kind, goType, what);
}

}  // namespace

FieldMatcher::FieldMatcher(std::string_view record, std::initializer_list<std::string_view> fields)
    : record_(record) {
  slots_.reserve(fields.size());
  // Match returns positions in this list, so the order of the fields fixes the indexes callers
  // work with, and also the order in which FirstError looks.
  for (auto f : fields) slots_.push_back(Slot{f, {}, false, false, {}});
}

// Returns the field index for key, or -1 when its value should not be used; the caller still has
// to consume that value. An exact name wins over one differing in case, wherever it stands in the
// object.
int FieldMatcher::Match(std::string_view key) {
  int idx = -1;
  bool exact = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].name == key) {
      idx = static_cast<int>(i);
      exact = true;
      break;
    }
  }
  if (idx < 0) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (EqualFold(slots_[i].name, key)) {
        idx = static_cast<int>(i);
        break;
      }
    }
  }
  if (idx < 0) return -1;
  Slot& s = slots_[static_cast<size_t>(idx)];
  // Among inexact spellings the bytewise smallest wins, whatever their order. For a field Name,
  // after NAME a later name is refused; after name a later NAME replaces it. A repeat of the same
  // spelling is accepted, so the last one counts.
  if (!exact && (s.exact || (s.seen && key > s.key))) return -1;
  s.seen = true;
  s.exact = exact;
  s.key = std::string(key);
  // The new value replaces the earlier one, so an error noted for that one no longer applies.
  s.err = Error();
  return idx;
}

void FieldMatcher::SetError(int i, Error err) {
  // Indexes out of range are ignored, so the -1 from Match can be passed on unchecked.
  if (i >= 0 && static_cast<size_t>(i) < slots_.size()) slots_[static_cast<size_t>(i)].err = std::move(err);
}

// First in field order, which need not be the order in the text.
Error FieldMatcher::FirstError() const {
  for (const auto& s : slots_) {
    if (s.err) return s.err;
  }
  return Error();
}

// Unlike SetError this does not check i, so it must be an index that Match returned as a field.
std::string FieldMatcher::What(int i) const {
  return std::string(record_) + "." + std::string(slots_[static_cast<size_t>(i)].name);
}

// Null leaves out as it was, and so does a value of another type. A string with broken syntax sets
// out to empty, with the error in p.
Error Read(Pull& p, std::string& out, std::string_view what) {
  switch (auto k = p.Peek()) {
    case Pull::Kind::Invalid: return Error();
    case Pull::Kind::Null: p.Null(); return Error();
    case Pull::Kind::String: out = p.String(); return Error();
    default: return WrongType(p, k, "string", what);
  }
}

Error Read(Pull& p, bool& out, std::string_view what) {
  switch (auto k = p.Peek()) {
    case Pull::Kind::Invalid: return Error();
    case Pull::Kind::Null: p.Null(); return Error();
    case Pull::Kind::Bool: out = p.Bool(); return Error();
    default: return WrongType(p, k, "bool", what);
  }
}

namespace {

// Integer text (no fraction, no exponent) within [min, max].
template <typename T>
Error ReadInteger(Pull& p, T& out, std::string_view goType, std::string_view what) {
  // out is written only after the checks below have passed; null and failures leave it alone.
  auto k = p.Peek();
  if (k == Pull::Kind::Invalid) return Error();
  if (k == Pull::Kind::Null) {
    p.Null();
    return Error();
  }
  if (k != Pull::Kind::Number) return WrongType(p, k, goType, what);
  std::string_view text = p.Number();
  if (p.Failed()) return Error();
  auto fail = [&] { return UnmarshalTypeError("number " + std::string(text), goType, what); };
  // Refused by form and not by value: 1.0 and 1e3 are whole numbers but still type errors.
  if (text.find_first_of(".eE") != std::string_view::npos) return fail();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value outside int64 shows up in ec, and text that was not fully used shows up in ptr.
  if (ec != std::errc() || ptr != text.data() + text.size()) return fail();
  if constexpr (std::is_unsigned_v<T>) {
    // The sign is tested first, since -1 cast to unsigned would be huge. For uint32, 4294967295
    // passes and 4294967296 does not.
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return fail();
  }
  out = static_cast<T>(v);
  return Error();
}

}  // namespace

Error Read(Pull& p, int64_t& out, std::string_view what) { return ReadInteger(p, out, "int64", what); }
Error Read(Pull& p, uint32_t& out, std::string_view what) { return ReadInteger(p, out, "uint32", what); }

Error TooManyItems(std::string_view what, size_t maxItems) {
  return Errorf("json: too many entries in %s (more than %d)", std::string(what), static_cast<int64_t>(maxItems));
}

// True means the object is open and the caller should loop over NextKey. False has three causes:
// null, which is no error; another type, with *typeErr set; or a failure held in p.
bool OpenObject(Pull& p, std::string_view goType, std::string_view what, Error* typeErr) {
  switch (auto k = p.Peek()) {
    case Pull::Kind::Invalid: return false;
    case Pull::Kind::Null: p.Null(); return false;
    case Pull::Kind::Object: p.BeginObject(); return !p.Failed();
    default: *typeErr = WrongType(p, k, goType, what); return false;
  }
}

bool OpenArray(Pull& p, std::string_view goType, std::string_view what, Error* typeErr) {
  switch (auto k = p.Peek()) {
    case Pull::Kind::Invalid: return false;
    case Pull::Kind::Null: p.Null(); return false;
    case Pull::Kind::Array: p.BeginArray(); return !p.Failed();
    default: *typeErr = WrongType(p, k, goType, what); return false;
  }
}

// Fills out only when the whole array is good; otherwise out keeps its old content. *set tells an
// empty array, which sets it to true, from null, which leaves it false. A null element becomes an
// empty string.
Error ReadStrings(Pull& p, std::vector<std::string>& out, size_t maxItems, std::string_view what, bool* set) {
  Error typeErr;
  if (set) *set = false;
  if (!OpenArray(p, "[]string", what, &typeErr)) return typeErr;
  std::vector<std::string> list;
  while (p.NextElement()) {
    if (list.size() >= maxItems) {
      // Too many entries fail the whole Pull, not just this field, so the rest of the text is not
      // read.
      p.Fail(TooManyItems(what, maxItems));
      return Error();
    }
    std::string s;
    Error e = Read(p, s, what);
    // Keeps the first type error but reads on, so that p ends up behind the array and the caller
    // can continue.
    if (e && !typeErr) typeErr = e;
    list.push_back(std::move(s));
  }
  if (p.Failed() || typeErr) return typeErr;
  out = std::move(list);
  if (set) *set = true;
  return Error();
}

Error ReadStringMap(Pull& p, std::map<std::string, std::string>& out, size_t maxItems, std::string_view what) {
  Error typeErr;
  if (!OpenObject(p, "map[string]string", what, &typeErr)) return typeErr;
  std::map<std::string, std::string> m;
  std::string key;
  size_t n = 0;
  while (p.NextKey(key)) {
    // Counts the keys read and not the size of m, so repeated keys use up the limit too.
    if (++n > maxItems) {
      p.Fail(TooManyItems(what, maxItems));
      return Error();
    }
    std::string v;
    Error e = Read(p, v, what);
    if (e && !typeErr) typeErr = e;
    // For a repeated key the last value wins, and a null value is stored as an empty string.
    m[key] = std::move(v);
  }
  // On a syntax error without a type error this returns an empty Error; the caller finds the cause
  // in p, and out is unchanged.
  if (p.Failed() || typeErr) return typeErr;
  out = std::move(m);
  return Error();
}

}  // namespace korvane::base::json

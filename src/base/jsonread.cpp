#include "base/jsonread.h"

#include <strings.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json_syntax.h"

namespace korvane::base::json {

std::string Name::Text() const {
  if (Record.empty()) return std::string(Field);
  std::string t(Record);
  t += '.';
  t += Field;
  return t;
}

Error UnmarshalTypeError(std::string_view kind, std::string_view typeName, const Name& what) {
  return Errorf("json: cannot unmarshal {} into Go value of type {} (field {})", kind, typeName, what.Text());
}

Error TooManyEntries(const Name& what, size_t maxEntries) {
  return Errorf("json: too many entries in {} (more than {})", what.Text(), static_cast<uint64_t>(maxEntries));
}

Error Target::Number(std::string_view text) { return Mismatch(std::string("number ").append(text)); }

std::unique_ptr<Members> Target::Object(const Limits&, Error* typeErr) {
  *typeErr = Mismatch("object");
  return nullptr;
}

std::unique_ptr<Elements> Target::Array(const Limits&, Error* typeErr) {
  *typeErr = Mismatch("array");
  return nullptr;
}

// ---------------------------------------------------------------- targets

namespace {

class StringTarget : public Target {
 public:
  StringTarget(std::string& out, Name what) : Target("string", what), out_(out) {}
  void Reset() override { out_.clear(); }
  Error String(std::string&& s) override {
    out_ = std::move(s);
    return Error();
  }

 private:
  std::string& out_;
};

class BoolTarget : public Target {
 public:
  BoolTarget(bool& out, Name what) : Target("bool", what), out_(out) {}
  void Reset() override { out_ = false; }
  Error Bool(bool v) override {
    out_ = v;
    return Error();
  }

 private:
  bool& out_;
};

// An integer written without fraction or exponent, within T's range.
template <typename T>
class IntTarget : public Target {
 public:
  IntTarget(T& out, std::string_view typeName, Name what) : Target(typeName, what), out_(out) {}
  void Reset() override { out_ = 0; }
  Error Number(std::string_view text) override {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    bool ok = ec == std::errc() && end == text.data() + text.size();
    if constexpr (std::is_unsigned_v<T>) ok = ok && v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
    if (!ok) return Target::Number(text);
    out_ = static_cast<T>(v);
    return Error();
  }

 private:
  T& out_;
};

// A value that may be absent: read into a T of its own, set when it came
// and was not null.
template <typename T>
class OptionalTarget : public Target {
 public:
  OptionalTarget(std::optional<T>& out, Name what)
      : Target("", what), out_(out), inner_(Into(value_, what)) {}
  void Reset() override { out_.reset(); }
  Error Bool(bool v) override { return Set(inner_->Bool(v)); }
  Error Number(std::string_view text) override { return Set(inner_->Number(text)); }
  Error String(std::string&& s) override { return Set(inner_->String(std::move(s))); }
  std::unique_ptr<Members> Object(const Limits& l, Error* typeErr) override { return inner_->Object(l, typeErr); }
  std::unique_ptr<Elements> Array(const Limits& l, Error* typeErr) override { return inner_->Array(l, typeErr); }

 private:
  Error Set(Error e) {
    if (!e) out_ = value_;
    return e;
  }
  std::optional<T>& out_;
  T value_{};
  std::unique_ptr<Target> inner_;
};

// Counts the entries of a map against the limit.
class MapMembers : public Members {
 public:
  MapMembers(const Name& what, size_t max) : what_(what), max_(max) {}
  Target* Key(std::string_view key, Error* stop) override {
    if (++n_ > max_) {
      *stop = TooManyEntries(what_, max_);
      return nullptr;
    }
    return Entry(key);
  }
  void Done(Error typeErr) override {
    if (typeErr && !first_) first_ = std::move(typeErr);
  }
  Error End() override { return first_; }

 protected:
  virtual Target* Entry(std::string_view key) = 0;

 private:
  Name what_;
  size_t max_;
  size_t n_ = 0;
  Error first_;
};

class StringMapTarget : public Target {
 public:
  StringMapTarget(std::map<std::string, std::string>& out, Name what)
      : Target("map[string]string", what), out_(out) {}
  void Reset() override { out_.clear(); }
  std::unique_ptr<Members> Object(const Limits& limits, Error*) override {
    return std::make_unique<Entries>(*this, limits.MaxEntries);
  }

 private:
  class Entries : public MapMembers {
   public:
    Entries(StringMapTarget& owner, size_t max) : MapMembers(owner.what_, max), owner_(owner) {}
    Target* Entry(std::string_view key) override {
      value_ = std::make_unique<StringTarget>(map_[std::string(key)], owner_.what_);
      return value_.get();
    }
    // The map is handed over when its object closes (a reading stopped
    // before leaves it as it was).
    Error End() override {
      owner_.out_ = std::move(map_);
      return MapMembers::End();
    }

   private:
    StringMapTarget& owner_;
    std::map<std::string, std::string> map_;
    std::unique_ptr<Target> value_;
  };
  std::map<std::string, std::string>& out_;
};

// Members of an object, all skipped.
class SkipMembers : public Members {
 public:
  Target* Key(std::string_view, Error*) override { return nullptr; }
  void Done(Error) override {}
  Error End() override { return Error(); }
};

class KeySetTarget : public Target {
 public:
  KeySetTarget(std::map<std::string, bool>& out, Name what) : Target("map[string]struct {}", what), out_(out) {}
  void Reset() override { out_.clear(); }
  std::unique_ptr<Members> Object(const Limits& limits, Error*) override {
    out_.clear();
    return std::make_unique<Entries>(*this, limits.MaxEntries);
  }

 private:
  // A value of the set: an object (its members skipped) or null.
  class Empty : public Target {
   public:
    explicit Empty(Name what) : Target("struct {}", what) {}
    std::unique_ptr<Members> Object(const Limits&, Error*) override { return std::make_unique<SkipMembers>(); }
  };
  class Entries : public MapMembers {
   public:
    Entries(KeySetTarget& owner, size_t max) : MapMembers(owner.what_, max), owner_(owner), empty_(owner.what_) {}
    Target* Entry(std::string_view key) override {
      owner_.out_[std::string(key)] = true;
      return &empty_;
    }

   private:
    KeySetTarget& owner_;
    Empty empty_;
  };
  std::map<std::string, bool>& out_;
};

class PresenceTarget : public Target {
 public:
  explicit PresenceTarget(bool* present) : Target("", Name()), present_(present) {}
  void Reset() override { *present_ = true; }
  Error Bool(bool) override { return Error(); }
  Error Number(std::string_view) override { return Error(); }
  Error String(std::string&&) override { return Error(); }
  std::unique_ptr<Members> Object(const Limits&, Error*) override { return nullptr; }
  std::unique_ptr<Elements> Array(const Limits&, Error*) override { return nullptr; }

 private:
  bool* present_;
};

}  // namespace

std::unique_ptr<Target> Into(std::string& out, Name what) { return std::make_unique<StringTarget>(out, what); }
std::unique_ptr<Target> Into(bool& out, Name what) { return std::make_unique<BoolTarget>(out, what); }
std::unique_ptr<Target> Into(int64_t& out, Name what) {
  return std::make_unique<IntTarget<int64_t>>(out, "int64", what);
}
std::unique_ptr<Target> Into(uint32_t& out, Name what) {
  return std::make_unique<IntTarget<uint32_t>>(out, "uint32", what);
}
std::unique_ptr<Target> Into(std::optional<std::string>& out, Name what) {
  return std::make_unique<OptionalTarget<std::string>>(out, what);
}
std::unique_ptr<Target> Into(std::optional<bool>& out, Name what) {
  return std::make_unique<OptionalTarget<bool>>(out, what);
}
std::unique_ptr<Target> Into(std::optional<int64_t>& out, Name what) {
  return std::make_unique<OptionalTarget<int64_t>>(out, what);
}
std::unique_ptr<Target> Into(std::vector<std::string>& out, Name what, bool* set) {
  return List<std::string>(
      out, "[]string", what, [what](std::string& s) { return Into(s, what); }, set);
}
std::unique_ptr<Target> Into(std::map<std::string, std::string>& out, Name what) {
  return std::make_unique<StringMapTarget>(out, what);
}
std::unique_ptr<Target> KeySet(std::map<std::string, bool>& out, Name what) {
  return std::make_unique<KeySetTarget>(out, what);
}
std::unique_ptr<Target> Presence(bool* present) { return std::make_unique<PresenceTarget>(present); }

// ---------------------------------------------------------------- records

Fields& Fields::Add(std::string_view name, std::unique_ptr<Target> target) {
  slots_.push_back(Slot{name, std::move(target), {}, false, false, {}});
  return *this;
}

Target* Fields::Key(std::string_view key, Error*) {
  int idx = -1;
  bool exact = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].Name == key) {
      idx = static_cast<int>(i);
      exact = true;
      break;
    }
  }
  if (idx < 0) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      // The same key without regard to ASCII letter case.
      std::string_view name = slots_[i].Name;
      if (name.size() == key.size() && strncasecmp(name.data(), key.data(), key.size()) == 0) {
        idx = static_cast<int>(i);
        break;
      }
    }
  }
  current_ = -1;
  if (idx < 0) return nullptr;
  Slot& s = slots_[static_cast<size_t>(idx)];
  // A key without regard to case never replaces an exact one, nor one that
  // sorts before it.
  if (!exact && (s.Exact || (s.Seen && key > s.Key))) return nullptr;
  s.Seen = true;
  s.Exact = exact;
  s.Key = std::string(key);
  s.Err = Error();
  s.Target->Reset();
  current_ = idx;
  return s.Target.get();
}

void Fields::Done(Error typeErr) {
  if (current_ >= 0) slots_[static_cast<size_t>(current_)].Err = std::move(typeErr);
}

Error Fields::End() {
  for (const auto& s : slots_) {
    if (s.Err) return s.Err;
  }
  return Error();
}

// ---------------------------------------------------------------- the reader

namespace {

// A const char* that tells the reader how far nlohmann's lexer has read.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* Pos;
  const char** Seen;

  reference operator*() const { return *Pos; }
  Cursor& operator++() {
    *Seen = ++Pos;
    return *this;
  }
  Cursor operator++(int) {
    Cursor c = *this;
    ++*this;
    return c;
  }
  bool operator==(const Cursor& o) const { return Pos == o.Pos; }
  bool operator!=(const Cursor& o) const { return Pos != o.Pos; }
};

// nlohmann's SAX handler: hands values to their targets. Containers the
// targets read are on frames_; a value no target takes is skipped (skip_
// counts the containers open inside it).
class Reader {
 public:
  using json = nlohmann::json;

  Reader(std::string_view text, Target& root, const Limits& limits, const char* const* seen)
      : text_(text), root_(root), limits_(limits), seen_(seen) {}
  // A reading stopped inside containers: the innermost go first, since their
  // targets belong to the ones around them.
  ~Reader() {
    while (!frames_.empty()) frames_.pop_back();
  }

  bool null() { return Scalar(Pos(), [](Target& t) { return t.Null(); }); }
  bool boolean(bool v) { return Scalar(Pos(), [v](Target& t) { return t.Bool(v); }); }
  bool number_integer(json::number_integer_t) { return NumberAt(IntegerLength()); }
  bool number_unsigned(json::number_unsigned_t) { return NumberAt(IntegerLength()); }
  bool number_float(json::number_float_t, const std::string& s) { return NumberAt(s.size()); }
  bool string(std::string& s) { return Scalar(Pos(), [&s](Target& t) { return t.String(std::move(s)); }); }
  bool binary(json::binary_t&) { return true; }  // not in JSON text

  bool start_object(size_t) { return Open(false); }
  bool start_array(size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    lastEnd_ = Pos();
    after_ = After::Key;
    if (skip_ > 0) return true;
    Error stop;
    next_ = frames_.back().Members->Key(k, &stop);
    return !Stop(stop);
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string text = SyntaxErrorText({.Text = text_, .From = lastEnd_, .State = after_});
    if (text.empty()) {
      // The scan found nothing it words itself: nlohmann's own words.
      std::string what = ex.what();
      auto p = what.find("] ");
      text = p == std::string::npos ? what : what.substr(p + 2);
    }
    stop_ = New(std::move(text));
    return false;
  }

  const Error& stop() const { return stop_; }
  const Error& TypeError() const { return rootErr_; }

 private:
  struct Frame {
    std::unique_ptr<base::json::Members> Members;
    std::unique_ptr<base::json::Elements> Elements;
  };

  size_t Pos() const { return static_cast<size_t>(*seen_ - text_.data()); }

  // Where the token after the last one starts: past blanks and a ',' or ':'.
  size_t NextToken() const {
    size_t i = lastEnd_;
    while (i < text_.size() && IsBlank(text_[i])) ++i;
    if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) {
      ++i;
      while (i < text_.size() && IsBlank(text_[i])) ++i;
    }
    return i;
  }
  // An integer token is -?(0|[1-9][0-9]*) (the lexer has read a byte past
  // it, so it is measured in the text).
  size_t IntegerLength() const {
    size_t start = NextToken(), i = start;
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0') return i + 1 - start;
    while (i < text_.size() && IsDigit(text_[i])) ++i;
    return i - start;
  }
  bool NumberAt(size_t len) {
    size_t start = NextToken();
    std::string_view text = text_.substr(start, len);
    return Scalar(start + len, [text](Target& t) { return t.Number(text); });
  }

  bool Stop(Error err) {
    if (!err) return false;
    stop_ = std::move(err);
    return true;
  }

  // The target of the value that starts now; nullptr skips it.
  Target* Slot(Error* stop) {
    if (skip_ > 0) return nullptr;
    if (!started_) {
      started_ = true;
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.Elements) return f.Elements->Next(stop);
    Target* t = next_;
    next_ = nullptr;
    return t;
  }

  // A value was read whole (a scalar or a container that closed).
  void ValueDone(size_t end) {
    lastEnd_ = end;
    after_ = nest_.empty() ? After::Top : nest_.back() ? After::Element : After::Member;
  }
  void Deliver(Error typeErr) {
    if (frames_.empty()) {
      rootErr_ = std::move(typeErr);
      return;
    }
    Frame& f = frames_.back();
    if (f.Elements) f.Elements->Done(std::move(typeErr));
    else f.Members->Done(std::move(typeErr));
  }

  template <typename F>
  bool Scalar(size_t end, F&& take) {
    Error stop;
    Target* t = Slot(&stop);
    if (Stop(stop)) return false;
    ValueDone(end);
    if (t) Deliver(take(*t));
    return true;
  }

  bool Open(bool array) {
    if (nest_.size() >= kMaxDepth) {
      Stop(New("exceeded max depth"));
      return false;
    }
    Error stop;
    Target* t = Slot(&stop);
    if (Stop(stop)) return false;
    nest_.push_back(array);
    lastEnd_ = Pos();
    after_ = array ? After::ArrayOpen : After::ObjectOpen;
    if (!t) {
      ++skip_;
      return true;
    }
    Error typeErr;
    Frame f;
    if (array) f.Elements = t->Array(limits_, &typeErr);
    else f.Members = t->Object(limits_, &typeErr);
    if (!f.Elements && !f.Members) {
      // Skipped; its type error (if any) is delivered when it closes.
      skip_ = 1;
      skipErr_ = std::move(typeErr);
      skipDeliver_ = true;
      return true;
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool Close() {
    nest_.pop_back();
    ValueDone(Pos());
    if (skip_ > 0) {
      if (--skip_ == 0 && skipDeliver_) {
        skipDeliver_ = false;
        Deliver(std::move(skipErr_));
      }
      return true;
    }
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Deliver(f.Elements ? f.Elements->End() : f.Members->End());
    return true;
  }

  std::string_view text_;
  Target& root_;
  Limits limits_;
  const char* const* seen_;
  bool started_ = false;
  std::vector<Frame> frames_;
  std::vector<bool> nest_;  // every open container, skipped ones too: true for arrays
  Target* next_ = nullptr;  // the target of the member whose key came last
  size_t skip_ = 0;
  Error skipErr_;
  bool skipDeliver_ = false;
  Error stop_, rootErr_;
  size_t lastEnd_ = 0;  // where the last token a value event came from ends
  After after_ = After::Start;
};

}  // namespace

Error Read(std::string_view text, Target& target, const Limits& limits, Error* typeErr) {
  // nlohmann skips a UTF-8 byte order mark; JSON text has none.
  if (!text.empty() && text[0] == '\xef') return New("invalid character '\\xef' looking for beginning of value");
  const char* seen = text.data();
  Reader reader(text, target, limits, &seen);
  Cursor first{text.data(), &seen}, last{text.data() + text.size(), &seen};
  bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  if (!ok) return reader.stop();
  // nlohmann ends the text at a NUL byte; after a whole value it is
  // trailing garbage (anywhere else it failed the parse).
  if (text.find('\0') != std::string_view::npos) return New("invalid character '\\x00' after top-level value");
  if (typeErr) {
    *typeErr = reader.TypeError();
    return Error();
  }
  return reader.TypeError();
}

}  // namespace korvane::base::json

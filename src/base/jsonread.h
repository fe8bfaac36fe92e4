// Reading JSON into our records without a document tree. nlohmann's SAX
// parser reads the text and hands each value, as it comes, to the Target the
// record declared for it; nothing but the records themselves is built, and a
// limit stops the reading at once.
//
// The reading rules, the same for request bodies and registry documents:
//   - the text is exactly one JSON value (blanks around it allowed), RFC 8259
//     syntax with valid UTF-8 and paired surrogates only; a syntax error
//     names the byte refused and where the grammar stood ("invalid character
//     'x' after object key", "unexpected end of JSON input"; see
//     json_syntax.h);
//   - a key matches a field without regard to ASCII letter case; an exact
//     match wins, then the key that sorts first; the same key again replaces
//     the value read before; unknown keys are skipped;
//   - null or a missing key leaves the field at its empty value;
//   - a value of another JSON type, or a number with a fraction, an exponent
//     or out of range for an integer field, is a type error: "json: cannot
//     unmarshal <kind> into Go value of type <type> (field <what>)". The value
//     is skipped and reading goes on; after the whole text was read the first
//     type error in field order is the result;
//   - limits: nesting deeper than kMaxDepth, and more than Limits::MaxEntries
//     entries in one list or map, stop the reading ("exceeded max depth",
//     "json: too many entries in <what> (more than <n>)"). Documents and
//     request bodies are limited in size where they are read (the HTTP
//     server, the registry fetches).
// A syntax or limit error comes before any type error.
//
// A record is read by a Fields table of targets, one per field in
// declaration order (src/api/protocol/decode.cpp, src/oci/descriptor.cpp):
//
//   auto target = json::Object(spec,
//                              {.Type = "protocol.ImageResolveSpec", .What = "protocol.ImageResolveSpec",
//                               .Record = "ImageResolveSpec"},
//                              [](json::Fields& f, ImageResolveSpec& r) { f.Add("Image", r.Image); });
//   base::Error err = json::Read(body, *target, {kMaxRequestListEntries});
//
// nlohmann stays in jsonread.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvane::base::json {

inline constexpr size_t kMaxDepth = 10000;

struct Limits {
  // Entries one list or map may hold.
  size_t MaxEntries = SIZE_MAX;
};

// How a value is named in error texts: "Record.field", or the name alone.
// Both parts are literals (they outlive the reading).
struct Name {
  Name(std::string_view n = {}) : Field(n) {}  // NOLINT(google-explicit-constructor)
  Name(const char* n) : Field(n) {}            // NOLINT(google-explicit-constructor)
  Name(std::string_view r, std::string_view n) : Record(r), Field(n) {}
  std::string Text() const;
  std::string_view Record, Field;
};

// "json: cannot unmarshal <kind> into Go value of type <typeName> (field
// <what>)": the text the service's clients know for a value of the wrong type.
Error UnmarshalTypeError(std::string_view kind, std::string_view typeName, const Name& what);
// "json: too many entries in <what> (more than <maxEntries>)"
Error TooManyEntries(const Name& what, size_t maxEntries);

class Members;
class Elements;

// Where one JSON value goes. The reader calls one of the value methods, each
// returning the value's type error; the defaults refuse their kind of value
// with UnmarshalTypeError(kind, typeName, what).
class Target {
 public:
  Target(std::string_view typeName, Name what) : typeName_(typeName), what_(what) {}
  virtual ~Target() = default;

  // The value's key came (again): back to the empty value before it is read.
  virtual void Reset() {}
  // null leaves the value as it is.
  virtual Error Null() { return Error(); }
  virtual Error Bool(bool) { return Mismatch("bool"); }
  // The number as written.
  virtual Error Number(std::string_view text);
  virtual Error String(std::string&& s) { return Mismatch("string"); }
  // An object or an array: what reads its members or elements. nullptr
  // skips the value, with *typeErr as its type error (none: skipped quietly).
  virtual std::unique_ptr<Members> Object(const Limits& limits, Error* typeErr);
  virtual std::unique_ptr<Elements> Array(const Limits& limits, Error* typeErr);

  const Name& What() const { return what_; }

 protected:
  Error Mismatch(std::string_view kind) const { return UnmarshalTypeError(kind, typeName_, what_); }

  std::string_view typeName_;
  Name what_;
};

// The members of an object being read.
class Members {
 public:
  virtual ~Members() = default;
  // The target of this member's value; nullptr skips the value. *stop set
  // ends the reading with that error.
  virtual Target* Key(std::string_view key, Error* stop) = 0;
  // The type error of the member just read (none: no error).
  virtual void Done(Error typeErr) = 0;
  // The object closed: its type error.
  virtual Error End() = 0;
};

// The elements of an array being read.
class Elements {
 public:
  virtual ~Elements() = default;
  // The target of the next element; nullptr skips it. *stop set ends the
  // reading with that error.
  virtual Target* Next(Error* stop) = 0;
  virtual void Done(Error typeErr) = 0;
  virtual Error End() = 0;
};

// Reads text into target. The result is a syntax or limit error, else the
// target's type error. With typeErr the type error goes there instead and
// the result is only a syntax or limit error.
Error Read(std::string_view text, Target& target, const Limits& limits = {}, Error* typeErr = nullptr);

// ---- targets of the common types

// Text, bool, integers (exact, in range: "int64", "uint32"). what names them
// in error texts.
std::unique_ptr<Target> Into(std::string& out, Name what);
std::unique_ptr<Target> Into(bool& out, Name what);
std::unique_ptr<Target> Into(int64_t& out, Name what);
std::unique_ptr<Target> Into(uint32_t& out, Name what);
// A value that may be absent: set when present and not null.
std::unique_ptr<Target> Into(std::optional<std::string>& out, Name what);
std::unique_ptr<Target> Into(std::optional<bool>& out, Name what);
std::unique_ptr<Target> Into(std::optional<int64_t>& out, Name what);
// A list of text ("[]string"); *set tells that a list (even empty) was read.
std::unique_ptr<Target> Into(std::vector<std::string>& out, Name what, bool* set = nullptr);
// An object of text values ("map[string]string").
std::unique_ptr<Target> Into(std::map<std::string, std::string>& out, Name what);
// An object whose keys alone count ("map[string]struct {}"); its values are
// objects or null.
std::unique_ptr<Target> KeySet(std::map<std::string, bool>& out, Name what);
// Any value at all, skipped; *present is set when its key came.
std::unique_ptr<Target> Presence(bool* present);

// The members of a record: its fields in declaration order, matched by key
// as the rules above say.
class Fields : public Members {
 public:
  // record names the fields in error texts ("Record.field"); "" names them
  // by the field alone.
  explicit Fields(std::string_view record = {}) : record_(record) {}

  Fields& Add(std::string_view name, std::unique_ptr<Target> target);
  template <typename T>
  Fields& Add(std::string_view name, T& out) {
    return Add(name, Into(out, Name(record_, name)));
  }
  Fields& Add(std::string_view name, std::vector<std::string>& out, bool* set) {
    return Add(name, Into(out, Name(record_, name), set));
  }
  std::string_view Record() const { return record_; }

  Target* Key(std::string_view key, Error* stop) override;
  void Done(Error typeErr) override;
  Error End() override;

 private:
  struct Slot {
    std::string_view Name;
    std::unique_ptr<json::Target> Target;
    std::string Key;  // the key that won so far
    bool Seen = false;
    bool Exact = false;
    Error Err;
  };
  std::string_view record_;
  std::vector<Slot> slots_;
  int current_ = -1;
};

// ---- records and lists of records

namespace detail {

template <typename T, typename Describe>
class ObjectTarget : public Target {
 public:
  ObjectTarget(T& out, std::string_view typeName, Name what, std::string_view record, Describe describe,
               bool* present)
      : Target(typeName, what), out_(out), record_(record), describe_(std::move(describe)), present_(present) {}
  void Reset() override {
    out_ = T();
    if (present_) *present_ = false;
  }
  std::unique_ptr<Members> Object(const Limits&, Error*) override {
    auto fields = std::make_unique<Fields>(record_);
    if constexpr (::korvane::base::detail::IsOptional<T>::value) {
      describe_(*fields, out_.emplace());
    } else {
      describe_(*fields, out_);
    }
    if (present_) *present_ = true;
    return fields;
  }

 private:
  T& out_;
  std::string_view record_;
  Describe describe_;
  bool* present_;
};

template <typename T>
class ListTarget : public Target {
 public:
  using Make = std::function<std::unique_ptr<Target>(T&)>;
  ListTarget(std::vector<T>& out, std::string_view typeName, Name what, Make make, bool* set)
      : Target(typeName, what), out_(out), make_(std::move(make)), set_(set) {}
  void Reset() override {
    out_.clear();
    if (set_) *set_ = false;
  }
  std::unique_ptr<Elements> Array(const Limits& limits, Error*) override {
    return std::make_unique<Items>(*this, limits.MaxEntries);
  }

 private:
  class Items : public Elements {
   public:
    Items(ListTarget& owner, size_t max) : owner_(owner), max_(max) {}
    Target* Next(Error* stop) override {
      if (list_.size() >= max_) {
        *stop = TooManyEntries(owner_.what_, max_);
        return nullptr;
      }
      current_ = owner_.make_(list_.emplace_back());
      return current_.get();
    }
    void Done(Error typeErr) override {
      if (typeErr && !first_) first_ = std::move(typeErr);
    }
    Error End() override {
      owner_.out_ = std::move(list_);
      if (owner_.set_) *owner_.set_ = true;
      return first_;
    }

   private:
    ListTarget& owner_;
    size_t max_;
    std::vector<T> list_;
    std::unique_ptr<Target> current_;
    Error first_;
  };

  std::vector<T>& out_;
  Make make_;
  bool* set_;
};

}  // namespace detail

// How a record's target names things in error texts.
struct ObjectNames {
  std::string_view Type{};  // the type a type error names ("struct v1.Descriptor")
  Name What{};              // the value a type error names ("Layers", "v1.Descriptor")
  std::string_view Record{};  // names its fields ("Descriptor.digest"); "" for the field alone
};

// A record read from an object by describe(Fields&, T&), which adds its
// fields. Its key coming again resets it to T(); an std::optional<T> is
// emplaced when an object comes. Any other kind of value is a type error
// naming names.Type and names.What. *present, when given, tells whether an
// object was read.
template <typename T, typename Describe>
std::unique_ptr<Target> Object(T& out, const ObjectNames& names, Describe describe, bool* present = nullptr) {
  return std::make_unique<detail::ObjectTarget<T, Describe>>(out, names.Type, names.What, names.Record,
                                                            std::move(describe), present);
}

// A list whose elements make(T&) reads (each element starts as T()).
// Elements past Limits::MaxEntries stop the reading.
template <typename T>
std::unique_ptr<Target> List(std::vector<T>& out, std::string_view typeName, Name what,
                             std::function<std::unique_ptr<Target>(T&)> make, bool* set = nullptr) {
  return std::make_unique<detail::ListTarget<T>>(out, typeName, what, std::move(make), set);
}

}  // namespace korvane::base::json

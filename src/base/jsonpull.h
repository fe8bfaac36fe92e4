// A pull reader of JSON text: the caller asks for the next value and reads
// it straight into its own records, so no document tree is built. Strict
// syntax (RFC 8259; invalid UTF-8 and lone surrogates are errors), nesting
// limited to kMaxDepth. The first syntax or limit error stops the reader:
// every later call does nothing and Err() keeps that first error.
//
// Reading rules for records sit on top (FieldMatcher and the Read* helpers
// below): keys matched without regard to letter case with an exact match
// winning, unknown keys skipped, null and missing keys leaving the empty
// value, wrong types reported after the whole text was read (the first in
// field order), integers exact and in range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::base::json {

class Pull {
 public:
  static constexpr size_t kMaxDepth = 10000;

  enum class Kind { Invalid, Null, Bool, Number, String, Object, Array };

  explicit Pull(std::string_view text) : s_(text) {}

  // Kind of the next value (blanks skipped; nothing consumed). Invalid, with
  // the syntax error set, when no value starts here.
  Kind Peek();

  // Consume the next value of the kind Peek said.
  void Null();
  bool Bool();
  std::string_view Number();  // the number as written
  std::string String();
  // Objects: Begin, then NextKey until it returns false (the closing brace
  // consumed); after each key the caller reads or skips exactly one value.
  void BeginObject();
  bool NextKey(std::string& key);
  // Arrays: Begin, then NextElement until false; one value per element.
  void BeginArray();
  bool NextElement();
  // Consumes one value of any kind.
  void Skip();
  // After the top-level value only blanks may follow.
  void Finish();

  bool Failed() const { return static_cast<bool>(err_); }
  const Error& Err() const { return err_; }
  // Stops reading with err (kept only when no error came first).
  void Fail(Error err);
  size_t Offset() const { return pos_; }

 private:
  void SkipBlanks();
  void SyntaxError(std::string_view what);
  bool Expect(char c, std::string_view context);
  bool ReadStringInto(std::string* out);
  bool ReadNumber();
  bool NextKeyInto(std::string* key);  // nullptr: the key is skipped
  bool Enter();
  // Container state: each entry says whether an array is open and whether
  // its first member was read.
  struct Frame {
    bool array;
    bool started;
  };

  std::string_view s_;
  size_t pos_ = 0;
  Error err_;
  std::vector<Frame> stack_;
};

// Go-like type names for error texts, from a Pull kind.
std::string_view KindWord(Pull::Kind k);

// Tracks which key fills which field of a record (FieldMatcher::Match) and
// the type errors of its fields. Field names in declaration order.
class FieldMatcher {
 public:
  FieldMatcher(std::string_view record, std::initializer_list<std::string_view> fields);

  // The field index for key, or -1 when the value is to be skipped: an
  // unknown key, or one that loses against a key seen earlier (an exact
  // match wins over one without regard to case; among those, the key
  // that sorts first; the same key again wins).
  int Match(std::string_view key);
  // Records the type error of the value just read for field i.
  void SetError(int i, Error err);
  // The first field's type error in declaration order, if any.
  Error FirstError() const;
  // "record.field" for error texts.
  std::string What(int i) const;

 private:
  struct Slot {
    std::string_view name;
    std::string key;  // the winning key so far
    bool seen = false;
    bool exact = false;
    Error err;
  };
  std::string_view record_;
  std::vector<Slot> slots_;
};

// "json: cannot unmarshal <kind> into Go value of type <type> (field <what>)"
Error UnmarshalTypeError(std::string_view kind, std::string_view goType, std::string_view what);

// Value readers. Each consumes exactly one value. A null leaves out as it
// was; a value of the wrong type is skipped and returned as the type error
// (syntax and limit errors are kept in the Pull instead).
Error Read(Pull& p, std::string& out, std::string_view what);
Error Read(Pull& p, bool& out, std::string_view what);
Error Read(Pull& p, int64_t& out, std::string_view what);
Error Read(Pull& p, uint32_t& out, std::string_view what);
// A list of strings of at most maxItems entries (more stops the reader);
// *set tells whether a list (even empty) was present.
Error ReadStrings(Pull& p, std::vector<std::string>& out, size_t maxItems, std::string_view what,
                  bool* set = nullptr);
// A string-to-string object of at most maxItems members.
Error ReadStringMap(Pull& p, std::map<std::string, std::string>& out, size_t maxItems, std::string_view what);

// Checks that the next value is an object (true), null (false, consumed) or
// something else (skipped, type error in *typeErr, false).
bool OpenObject(Pull& p, std::string_view goType, std::string_view what, Error* typeErr);
bool OpenArray(Pull& p, std::string_view goType, std::string_view what, Error* typeErr);
// The limit error of a list that grew past maxItems.
Error TooManyItems(std::string_view what, size_t maxItems);

}  // namespace korvane::base::json

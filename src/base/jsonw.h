// A small JSON writer whose output matches the encoding our peers compare
// byte for byte: compact (or indented) output, strings with <, >, & escaped
// as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::base {

class JsonWriter {
 public:
  // indent: "" for compact output, else the unit repeated per nesting level.
  explicit JsonWriter(std::string indent = "") : indent_(std::move(indent)) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts an already encoded JSON value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  // Ends the innermost object or array with its closing character.
  JsonWriter& Close(char closing);
  void Newline();
  struct Frame {
    bool Array;
    bool Empty;
  };
  std::string out_;
  std::string indent_;
  std::vector<Frame> stack_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace korvane::base

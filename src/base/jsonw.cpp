/*
 * Builds JSON text by appending to one string, with no tree in between. Values, keys and opening
 * brackets first go through one step that writes any comma and line break due, and a stack of open
 * containers remembers whether each has had an entry yet. A key sets a flag so that its value
 * follows it directly. Callers must balance begins with ends and give each object value its key.
 */
#include "base/jsonw.h"

#include "base/utf8.h"
#include "base/strings.h"

#include <cstdio>

namespace korvane::base {

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          AppendHex(out, &c, 1);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            AppendHex(out, &c, 1);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n;
    int32_t cp = DecodeRune(s, i, &n);
    // A bad sequence passes over one byte only, so a valid character right after it is kept.
    if (cp < 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void JsonWriter::Newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

void JsonWriter::BeforeValue() {
  // The comma and line break were written before the key, so its value adds neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().Empty) out_ += ',';
    stack_.back().Empty = false;
    Newline();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::Close(char closing) {
  bool empty = stack_.back().Empty;
  // Popped before the line break, so the closing bracket is indented like its parent's entries; an
  // empty container stays together, as {}.
  stack_.pop_back();
  if (!empty) Newline();
  out_ += closing;
  return *this;
}

JsonWriter& JsonWriter::EndObject() { return Close('}'); }

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::EndArray() { return Close(']'); }

JsonWriter& JsonWriter::Key(std::string_view k) {
  BeforeValue();
  AppendJsonString(out_, k);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Copied unchanged: inner lines are not indented to the current depth.
  out_ += json;
  return *this;
}

}  // namespace korvane::base

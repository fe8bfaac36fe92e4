#include "base/jsonread.h"
#include "base/strings.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace korvane::base::json {

namespace {

// Maximum nesting depth outside strings.
size_t MaxDepth(std::string_view s) {
  size_t depth = 0, max = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') max = std::max(max, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return max;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (MaxDepth(text) > 10000) return New("exceeded max depth");
  try {
    Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return New("number out of range");
    return v;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> keep the tail.
    auto p = what.find("] ");
    return New(p == std::string::npos ? what : what.substr(p + 2));
  }
}

const Value* Field(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), name)) return &*i;
  }
  return nullptr;
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      return "number";
    }
    default: return "value";
  }
}

Error TypeError(const Value& v, std::string_view goType, std::string_view what) {
  std::string kind(KindName(v));
  if (v.is_number()) kind = "number " + v.dump();
  return Errorf("json: cannot unmarshal %s into Go value of type %s (field %s)", kind, goType, what);
}

Error ReadString(const Value* v, std::string& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return TypeError(*v, "string", what);
  out = v->get<std::string>();
  return Error();
}

Error ReadBool(const Value* v, bool& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return TypeError(*v, "bool", what);
  out = v->get<bool>();
  return Error();
}

Error ReadInt64(const Value* v, int64_t& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  // is_number_integer() holds for unsigned values too: check those first.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TypeError(*v, "int64", what);
    out = static_cast<int64_t>(u);
    return Error();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Error();
  }
  return TypeError(*v, "int64", what);
}

Error ReadUint64(const Value* v, uint64_t& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return Error();
  }
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return Error();
  }
  return TypeError(*v, "uint64", what);
}

Error ReadUint32(const Value* v, uint32_t& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  uint64_t u = 0;
  if (v->is_number_unsigned()) u = v->get<uint64_t>();
  else if (v->is_number_integer() && v->get<int64_t>() >= 0) u = static_cast<uint64_t>(v->get<int64_t>());
  else return TypeError(*v, "uint32", what);
  if (u > std::numeric_limits<uint32_t>::max()) return TypeError(*v, "uint32", what);
  out = static_cast<uint32_t>(u);
  return Error();
}

Error ReadStringList(const Value* v, std::vector<std::string>& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  if (!v->is_array()) return TypeError(*v, "[]string", what);
  std::vector<std::string> r;
  r.reserve(v->size());
  for (const auto& e : *v) {
    std::string s;
    if (Error err = ReadString(&e, s, what)) return err;
    r.push_back(std::move(s));
  }
  out = std::move(r);
  return Error();
}

Error ReadStringMap(const Value* v, std::map<std::string, std::string>& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  if (!v->is_object()) return TypeError(*v, "map[string]string", what);
  std::map<std::string, std::string> r;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string s;
    if (Error err = ReadString(&*it, s, what)) return err;
    r[it.key()] = std::move(s);
  }
  out = std::move(r);
  return Error();
}

Error ReadKeySet(const Value* v, std::map<std::string, bool>& out, std::string_view what) {
  if (!v || v->is_null()) return Error();
  if (!v->is_object()) return TypeError(*v, "map[string]struct {}", what);
  std::map<std::string, bool> r;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_object() && !it->is_null()) return TypeError(*it, "struct {}", what);
    r[it.key()] = true;
  }
  out = std::move(r);
  return Error();
}

Error ExpectObject(const Value* v, std::string_view what, bool* present) {
  *present = false;
  if (!v || v->is_null()) return Error();
  if (!v->is_object()) return TypeError(*v, std::string("struct ") + std::string(what), what);
  *present = true;
  return Error();
}

Error ExpectArray(const Value* v, std::string_view what, bool* present) {
  *present = false;
  if (!v || v->is_null()) return Error();
  if (!v->is_array()) return TypeError(*v, std::string("[]") + std::string(what), what);
  *present = true;
  return Error();
}

}  // namespace korvane::base::json

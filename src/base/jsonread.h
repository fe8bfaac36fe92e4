// Strict JSON reading over nlohmann::json with our decoding rules: one value
// per document, keys matched without regard to case (an exact match wins),
// unknown keys ignored, null/missing leave the empty value, wrong types and
// fractions or out-of-range numbers for integer fields are errors.
// Include only from .cpp files: nlohmann is heavy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane::base::json {

using Value = nlohmann::json;

// Parses exactly one JSON value (surrounding blanks allowed). Nesting deeper
// than 10000 levels is refused before parsing.
Result<Value> Parse(std::string_view text);

// The member of obj whose key equals name, else the first whose key equals
// it without regard to letter case, else nullptr.
const Value* Field(const Value& obj, std::string_view name);

// Each Read* leaves out unchanged for a missing (nullptr) or null value and
// fails with a Go-like "cannot unmarshal" text for a value of the wrong type.
// what names the destination in error texts (e.g. "ImageResolveSpec.Image").
Error ReadString(const Value* v, std::string& out, std::string_view what);
Error ReadBool(const Value* v, bool& out, std::string_view what);
Error ReadInt64(const Value* v, int64_t& out, std::string_view what);
Error ReadUint32(const Value* v, uint32_t& out, std::string_view what);
Error ReadUint64(const Value* v, uint64_t& out, std::string_view what);
Error ReadStringList(const Value* v, std::vector<std::string>& out, std::string_view what);
Error ReadStringMap(const Value* v, std::map<std::string, std::string>& out, std::string_view what);
// Object whose values are ignored (e.g. ExposedPorts): keys only.
Error ReadKeySet(const Value* v, std::map<std::string, bool>& out, std::string_view what);
// Checks that v is an object (or null/missing: returns false in *present).
Error ExpectObject(const Value* v, std::string_view what, bool* present);
Error ExpectArray(const Value* v, std::string_view what, bool* present);

// Go-like type name of a JSON value ("number", "string", "object", ...).
std::string_view KindName(const Value& v);
Error TypeError(const Value& v, std::string_view goType, std::string_view what);

}  // namespace korvane::base::json

// Reading JSON texts into typed fields, with the error texts our peers see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"

namespace talvo::base::json {

using Value = nlohmann::json;

// Compact JSON text of `v`; invalid UTF-8 in its texts becomes U+FFFD.
std::string Dump(const Value& v);
// A JSON string literal for `s`; invalid UTF-8 becomes U+FFFD.
std::string StringLiteral(std::string_view s);

// Parses `text` as one JSON value. Blank text fails with "unexpected end of
// JSON input", malformed text with "json: <what the parser says>".
Result<Value> Parse(std::string_view text);

// Like Parse, but the value must be an object or null; JSON null yields a null
// value, which the readers below treat as "nothing set", like an object with
// no keys.
Result<Value> ParseObject(std::string_view text);

// The member `key` of object `j`, or nullptr when it is missing or null.
const Value* Member(const Value& j, const char* key);

// The readers leave `out` untouched when the member is missing or null and
// fail, naming the member, when it holds the wrong kind of value.
Status ReadText(const Value& j, const char* key, std::string& out);
Status ReadBool(const Value& j, const char* key, bool& out);
Status ReadFloat(const Value& j, const char* key, double& out);
// A list of texts; `out` changes only when every element is a text.
Status ReadTextList(const Value& j, const char* key, std::vector<std::string>& out);

// An integral number that fits T.
template <class T>
Status ReadInt(const Value& j, const char* key, T& out) {
  const Value* v = Member(j, key);
  if (!v) return {};
  if (!v->is_number_integer()) return Fail(Errorf("json: el campo %q no es un número entero", key));
  bool fits = v->is_number_unsigned() ? std::in_range<T>(v->get<uint64_t>()) : std::in_range<T>(v->get<int64_t>());
  if (!fits) return Fail(Errorf("json: el campo %q está fuera de rango", key));
  out = v->is_number_unsigned() ? static_cast<T>(v->get<uint64_t>()) : static_cast<T>(v->get<int64_t>());
  return {};
}

}  // namespace talvo::base::json

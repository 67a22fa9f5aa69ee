/*
 * Turns JSON text into values and copies members into typed fields, reporting failures as error
 * results. Text goes through Parse or ParseObject, and the readers then look members up with
 * Member, which folds missing and null into one case. Each reader checks the kind before
 * converting and assigns its output last, so a reported failure leaves the field as it was.
 */
#include "base/json.h"

namespace talvo::base::json {

// Indent -1 gives the compact form, and false keeps non-ASCII characters unescaped. The replace
// handler matters because the library's default one throws on invalid UTF-8.
std::string Dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string StringLiteral(std::string_view s) { return Dump(Value(std::string(s))); }

Result<Value> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
}

Result<Value> ParseObject(std::string_view text) {
  auto j = Parse(text);
  // The success test comes first because a failed Parse holds no value to inspect; its error is
  // returned unchanged below.
  if (j && !j->is_object() && !j->is_null())
    return Fail(Errorf("json: se esperaba un objeto, no %s", j->type_name()));
  return j;
}

const Value* Member(const Value& j, const char* key) {
  // On a value that isn't an object, find returns end(), so a null document reads as having no
  // members.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  // The pointer refers into j, so it is usable only while j lives and that member stays in place.
  return &*it;
}

namespace {

// Reads member `key` into `out` when it is of the kind `is` tells; `kind`
// completes the error text otherwise.
template <class T>
Status readScalar(const Value& j, const char* key, T& out, bool (Value::*is)() const noexcept, const char* kind) {
  const Value* v = Member(j, key);
  if (!v) return {};
  if (!(v->*is)()) return Fail(Errorf("json: el campo %q no es %s", key, kind));
  out = v->get<T>();
  return {};
}

}  // namespace

Status ReadText(const Value& j, const char* key, std::string& out) {
  return readScalar(j, key, out, &Value::is_string, "texto");
}

Status ReadBool(const Value& j, const char* key, bool& out) {
  return readScalar(j, key, out, &Value::is_boolean, "true/false");
}

Status ReadFloat(const Value& j, const char* key, double& out) {
  // is_number accepts integers as well as fractions, so 3 is read as 3.0.
  return readScalar(j, key, out, &Value::is_number, "un número");
}

Status ReadTextList(const Value& j, const char* key, std::vector<std::string>& out) {
  const Value* v = Member(j, key);
  if (!v) return {};
  if (!v->is_array()) return Fail(Errorf("json: el campo %q no es una lista", key));
  // Elements are gathered aside, so with ["a",1] the failure at 1 discards the collected "a" and
  // out keeps its old contents.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(Errorf("json: el campo %q tiene un elemento que no es texto", key));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

}  // namespace talvo::base::json

/*
 * Checks the parse errors and the typed readers against their exact Spanish and English texts.
 * Both tests are driven by tables. For the readers, each row's JSON goes through ParseObject, then
 * through a small function that reads member "v" into a preset field, and outcome turns the status
 * and field into one string to compare. The leading "=" keeps a stored value from being mistaken
 * for an error text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <sstream>

namespace talvo::base::json {
namespace {

// The error text, or "=" and what the field holds after the read.
template <class T>
std::string outcome(const Status& s, const T& v) {
  if (!s) return s.error().text();
  std::ostringstream out;
  out << std::boolalpha << '=';
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Joins the elements with commas, so an empty list yields just "=".
    for (size_t i = 0; i < v.size(); i++) out << (i ? "," : "") << v[i];
  } else {
    out << v;
  }
  return out.str();
}

TEST(Json, ParseErrors) {
  struct Case {
    const char* text;
    bool object;      // through ParseObject rather than Parse
    const char* want;  // error text, or its start when it ends in ": "
  };
  const Case kCases[] = {
      {"", false, "unexpected end of JSON input"},
      {" \t\r\n", true, "unexpected end of JSON input"},
      {"{\"a\":", false, "json: "},
      {"[1] x", true, "json: "},
      {"[1]", true, "json: se esperaba un objeto, no array"},
      {"\"x\"", true, "json: se esperaba un objeto, no string"},
      {"3", true, "json: se esperaba un objeto, no number"},
  };
  for (const auto& c : kCases) {
    auto got = c.object ? ParseObject(c.text) : Parse(c.text);
    // Stops the test here on an unexpected success, because the lines below call error(), which
    // needs a failed result.
    ASSERT_FALSE(got.has_value()) << c.text;
    std::string want = c.want;
    // The parser's own wording isn't pinned down: such a row requires the "json: " start and at
    // least one character after it.
    if (want.ends_with(": "))
      EXPECT_TRUE(got.error().text().starts_with(want) && got.error().text().size() > want.size())
          << c.text << ": " << got.error().text();
    else
      EXPECT_EQ(got.error().text(), want) << c.text;
  }
  // null passes ParseObject although it isn't an object, and surrounding blanks don't matter.
  for (const char* ok : {"null", " {} ", "{\"a\":[1]}"}) EXPECT_TRUE(ParseObject(ok).has_value()) << ok;
  EXPECT_TRUE(Parse("[1,2]").has_value());
}

// Each reader reads member "v" into a field that starts at a set value, so a
// failed or skipped read shows the field untouched.
TEST(Json, Readers) {
  using Read = std::string (*)(const Value&);
  // outcome takes v by reference and looks at it only once it runs, so it sees what the read
  // stored, whatever order the two arguments are evaluated in. The preset 7 shows through when the
  // member is missing or null.
  const Read kInt = [](const Value& j) { int v = 7; return outcome(ReadInt(j, "v", v), v); };
  const Read kU32 = [](const Value& j) { uint32_t v = 7; return outcome(ReadInt(j, "v", v), v); };
  const Read kI64 = [](const Value& j) { int64_t v = 7; return outcome(ReadInt(j, "v", v), v); };
  const Read kText = [](const Value& j) { std::string v = "old"; return outcome(ReadText(j, "v", v), v); };
  // Starts at true so that reading false is a visible change.
  const Read kBool = [](const Value& j) { bool v = true; return outcome(ReadBool(j, "v", v), v); };
  const Read kFloat = [](const Value& j) { double v = 7; return outcome(ReadFloat(j, "v", v), v); };
  // The preset element tells an empty list from a skipped read: [] replaces it and gives "=",
  // whereas a skipped read would give "=old".
  const Read kList = [](const Value& j) {
    std::vector<std::string> v{"old"};
    return outcome(ReadTextList(j, "v", v), v);
  };
  const std::string range = "json: el campo \"v\" está fuera de rango";
  const std::string notInt = "json: el campo \"v\" no es un número entero";
  struct Case {
    Read read;
    const char* json;
    std::string want;
  };
  // The integer rows sit on both sides of each type's limits. The parser keeps non-negative
  // integers as unsigned, so 18446744073709551615 is compared as a uint64_t and found out of range
  // for int, rather than being converted to -1 first. In the same way, 9223372036854775808 parses
  // but is one too large for int64_t. 1.5 is a number but not an integer, so it fails on its kind
  // before any range check.
  const Case kCases[] = {
      {kInt, "{}", "=7"},
      {kInt, R"({"v":null})", "=7"},
      {kInt, R"({"v":2147483647})", "=2147483647"},
      {kInt, R"({"v":-2147483648})", "=-2147483648"},
      {kInt, R"({"v":2147483648})", range},
      {kInt, R"({"v":-2147483649})", range},
      {kInt, R"({"v":18446744073709551615})", range},
      {kInt, R"({"v":1.5})", notInt},
      {kInt, R"({"v":"1"})", notInt},
      {kInt, R"({"v":true})", notInt},
      {kU32, R"({"v":4294967295})", "=4294967295"},
      {kU32, R"({"v":4294967296})", range},
      {kU32, R"({"v":-1})", range},
      {kI64, R"({"v":9223372036854775807})", "=9223372036854775807"},
      {kI64, R"({"v":-9223372036854775808})", "=-9223372036854775808"},
      {kI64, R"({"v":9223372036854775808})", range},
      {kText, R"({"v":"é"})", "=é"},
      {kText, R"({"v":null})", "=old"},
      {kText, R"({"v":1})", "json: el campo \"v\" no es texto"},
      {kBool, R"({"v":false})", "=false"},
      {kBool, R"({"v":0})", "json: el campo \"v\" no es true/false"},
      {kFloat, R"({"v":3})", "=3"},
      {kFloat, R"({"v":-0.25})", "=-0.25"},
      {kFloat, R"({"v":"3"})", "json: el campo \"v\" no es un número"},
      {kList, R"({"v":["a","b"]})", "=a,b"},
      {kList, R"({"v":[]})", "="},
      {kList, R"({"v":["a",1]})", "json: el campo \"v\" tiene un elemento que no es texto"},
      {kList, R"({"v":"a"})", "json: el campo \"v\" no es una lista"},
  };
  for (const auto& c : kCases) {
    auto j = ParseObject(c.json);
    // A row whose JSON doesn't parse ends the test, since *j would then have no value to read.
    ASSERT_TRUE(j.has_value()) << c.json;
    EXPECT_EQ(c.read(*j), c.want) << c.json;
  }
}

}  // namespace
}  // namespace talvo::base::json

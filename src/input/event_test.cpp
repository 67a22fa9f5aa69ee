/*
 * Checks the event batch and its JSON form with tables of cases: what Encode leaves out, which
 * moves Batch merges, and which texts DecodeBatch takes or refuses. The valid decoding cases are
 * partly built with EncodeBatch, so they also prove that both directions agree.
 */
#include "input/event.h"

#include <gtest/gtest.h>

namespace talvo::input {
namespace {

TEST(Encode, ZeroMembersOmitted) {
  struct Case {
    const char* name;
    Event e;
    const char* want;
  };
  // The last case fills Event by position, 1 to 8, so it fails if the struct's members are
  // reordered or if Encode writes them in another order than the struct.
  const Case kCases[] = {
      {"move", {.t = "mm", .x = 10, .y = 20, .nx = 1000, .ny = 2000}, R"({"t":"mm","x":10,"y":20,"nx":1000,"ny":2000})"},
      {"move to the top-left corner", {.t = "mm"}, R"({"t":"mm"})"},
      {"left button down", {.t = "md", .x = 5, .y = 6, .nx = 7, .ny = 8}, R"({"t":"md","x":5,"y":6,"nx":7,"ny":8})"},
      {"right button up", {.t = "mu", .x = 1, .y = 2, .b = 1, .nx = 3, .ny = 4},
       R"({"t":"mu","x":1,"y":2,"b":1,"nx":3,"ny":4})"},
      {"wheel", {.t = "wh", .w = -2, .h = 1}, R"({"t":"wh","w":-2,"h":1})"},
      {"key down", {.t = "kd", .k = 0x41}, R"({"t":"kd","k":65})"},
      {"every member in record order", {"ku", 1, 2, 3, 4, 5, 6, 7, 8}, R"({"t":"ku","x":1,"y":2,"b":3,"w":4,"k":5,"h":6,"nx":7,"ny":8})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Encode(c.e), c.want) << c.name;
    // A batch of one must be the bare object, not an array with one element.
    EXPECT_EQ(EncodeBatch(std::span(&c.e, 1)), c.want) << c.name;
  }
}

TEST(Batch, MergesRunsOfMoves) {
  auto mm = [](int x) { return Event{.t = "mm", .x = x}; };
  struct Case {
    const char* name;
    std::vector<Event> in;
    std::vector<Event> want;
  };
  // In the click case six events become four: move 2 replaces move 1, the press closes that run,
  // move 4 replaces move 3, and the release stays last.
  const Case kCases[] = {
      {"nothing", {}, {}},
      {"moves collapse to the last", {mm(1), mm(2), mm(3)}, {mm(3)}},
      {"a move never passes a click",
       {mm(1), mm(2), {.t = "md"}, mm(3), mm(4), {.t = "mu"}},
       {mm(2), {.t = "md"}, mm(4), {.t = "mu"}}},
      {"two moves, a press, two moves", {mm(1), mm(2), {.t = "md"}, mm(3), mm(4)}, {mm(2), {.t = "md"}, mm(4)}},
      {"wheel and keys keep their place",
       {{.t = "kd", .k = 1}, mm(1), {.t = "wh", .w = 1}, {.t = "wh", .w = 1}, mm(2), mm(3), {.t = "ku", .k = 1}},
       {{.t = "kd", .k = 1}, mm(1), {.t = "wh", .w = 1}, {.t = "wh", .w = 1}, mm(3), {.t = "ku", .k = 1}}},
  };
  for (const auto& c : kCases) {
    Batch b = NewBatch();
    for (const auto& e : c.in) b.Add(e);
    EXPECT_EQ(b.Flush(), c.want) << c.name;
    EXPECT_TRUE(b.empty()) << c.name;
    // After a flush the next move starts a new run instead of replacing an old index.
    b.Add(mm(9));
    b.Add(mm(10));
    EXPECT_EQ(b.Flush(), std::vector<Event>{mm(10)}) << c.name;
  }
}

TEST(DecodeBatch, ObjectsAndArrays) {
  const std::vector<Event> one = {{.t = "kd", .k = 13}};
  const std::vector<Event> two = {{.t = "mm", .x = 1, .nx = 2}, {.t = "md", .b = 2}};
  const std::vector<Event> none;
  struct Case {
    std::string json;
    std::vector<Event> want;
  };
  // The last two cases fix the tolerant side of decoding: a space after an object is accepted, an
  // unknown member is ignored, and a null element gives a default event.
  const Case kCases[] = {
      {EncodeBatch(one), one},
      {EncodeBatch(two), two},
      {EncodeBatch(none), none},
      {"", none},
      {R"({"t":"mm"} )", {{.t = "mm"}}},
      {R"([{"t":"mm","x":3,"unknown":"z"},null])", {{.t = "mm", .x = 3}, {}}},
  };
  EXPECT_EQ(EncodeBatch(two).front(), '[');
  EXPECT_EQ(EncodeBatch(none), "[]");
  for (const auto& c : kCases) {
    auto got = DecodeBatch(c.json);
    // Stops the test here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(DecodeBatch, MalformedInputGivesErrorAndNoEvents) {
  // 3000000000 is above the int maximum of 2147483647 and must fail rather than wrap. Two spaces
  // are not empty input, so they reach the parser and fail there.
  const char* kCases[] = {
      "{",
      "[{\"t\":\"mm\"}",
      " [{\"t\":\"mm\"}]",  // only the very first byte selects the array form
      "[1]",
      "\"mm\"",
      R"({"t":1})",
      R"({"t":"mm","x":"1"})",
      R"({"t":"mm","x":1.5})",
      R"({"t":"mm","x":3000000000})",
      R"([{"t":"mm"},{"t":"md","b":true}])",
      "  ",
  };
  for (const char* c : kCases) EXPECT_FALSE(DecodeBatch(c).has_value()) << c;
}

}  // namespace
}  // namespace talvo::input

/*
 * Checks the JSON form of control messages in both directions and the cutting of clipboard text.
 * The encoding tests compare exact text, which pins down key order and omitted members, and then
 * decode it again to show that the values survive. The decoding tests cover missing and null keys
 * and input that must be refused. The clipboard tests measure chunk sizes around the
 * 12000-character limit and look at the first and last chunk once encoded.
 */
#include "control/msg.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/base64.h"

namespace talvo::control {
namespace {

TEST(Encode, KeyOrderAndOmittedZeroValues) {
  struct Case {
    const char* name;
    Msg msg;
    const char* want;
  };
  const Case kCases[] = {
      {"select display 0 has no display key", {.type = "select"}, R"({"type":"select"})"},
      {"select display 2", {.type = "select", .display = 2}, R"({"type":"select","display":2})"},
      {"automatic quality has no cap", {.type = "quality"}, R"({"type":"quality"})"},
      {"high quality", {.type = "quality", .quality_cap = -1}, R"({"type":"quality","quality_cap":-1})"},
      {"view-only off", {.type = "view_only"}, R"({"type":"view_only"})"},
      {"view-only on", {.type = "view_only", .view_only = true}, R"({"type":"view_only","view_only":true})"},
      {"screenshot", {.type = "screenshot"}, R"({"type":"screenshot"})"},
      {"empty message keeps type", {}, R"({"type":""})"},
      {"cursor hidden at origin", {.type = "cursor"}, R"({"type":"cursor"})"},
      {"cursor", {.type = "cursor", .cursor_x = 10, .cursor_y = -3, .cursor_visible = true},
       R"({"type":"cursor","cursor_x":10,"cursor_y":-3,"cursor_visible":true})"},
      {"cursor shape", {.type = "cursor_shape", .cursor_shape = "ibeam"},
       R"({"type":"cursor_shape","cursor_shape":"ibeam"})"},
      {"first clipboard chunk has no seq", {.type = "clipboard", .clipboard = "aGk=", .clip_id = 1, .clip_total = 1},
       R"({"type":"clipboard","clipboard":"aGk=","clip_id":1,"clip_total":1})"},
      {"displays keep every key",
       {.type = "displays",
        .displays = {{0, 0, 0, 1920, 1080, true}, {1, -1280, 0, 1280, 1024, false}}},
       R"({"type":"displays","displays":[{"index":0,"x":0,"y":0,"w":1920,"h":1080,"primary":true},)"
       R"({"index":1,"x":-1280,"y":0,"w":1280,"h":1024,"primary":false}]})"},
      {"zero metrics still written", {.type = "metrics", .metrics = MetricsInfo{}},
       R"({"type":"metrics","metrics":{"fps":0,"bitrate":0,"width":0,"height":0,"rtt":0,"path":""}})"},
      {"metrics with fractional rtt",
       {.type = "metrics", .metrics = MetricsInfo{30, 4500, 1920, 1080, 12.25, "relay"}},
       R"({"type":"metrics","metrics":{"fps":30,"bitrate":4500,"width":1920,"height":1080,"rtt":12.25,"path":"relay"}})"},
      {"every member in record order",
       {.type = "t", .displays = {{}}, .display = 1, .clipboard = "c", .clip_id = 2, .clip_seq = 3, .clip_total = 4,
        .cursor_x = 5, .cursor_y = 6, .cursor_visible = true, .cursor_shape = "s", .quality_cap = 854,
        .view_only = true, .metrics = MetricsInfo{}},
       R"({"type":"t","displays":[{"index":0,"x":0,"y":0,"w":0,"h":0,"primary":false}],"display":1,)"
       R"("clipboard":"c","clip_id":2,"clip_seq":3,"clip_total":4,"cursor_x":5,"cursor_y":6,)"
       R"("cursor_visible":true,"cursor_shape":"s","quality_cap":854,"view_only":true,)"
       R"("metrics":{"fps":0,"bitrate":0,"width":0,"height":0,"rtt":0,"path":""}})"},
      {"invalid utf-8 replaced", {.type = "cursor_shape", .cursor_shape = "a\xff"},
       "{\"type\":\"cursor_shape\",\"cursor_shape\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : kCases) {
    // Compared as text and not as parsed JSON, since parsing would hide a change in key order.
    EXPECT_EQ(Encode(c.msg), c.want) << c.name;
    auto back = Decode(Encode(c.msg));
    // The streamed text is evaluated when the assertion fails, so `back.error()` is not read on a
    // good result.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text();
    // Here the byte 0xFF went out as U+FFFD, so the message that comes back differs from the one
    // encoded. It still has to decode.
    if (std::string(c.name) != "invalid utf-8 replaced") {
      EXPECT_EQ(*back, c.msg) << c.name;
    }
  }
}

TEST(Encode, RttNumberForms) {
  struct Case {
    double rtt;
    const char* want;
  };
  // The last two values fall on the exponent side: 1e-7 is under the 1e-6 limit and 1e21 sits
  // exactly on the upper one. 1e-7 also shows that the padded exponent 07 is shortened.
  const Case kCases[] = {{0, "0"}, {3, "3"}, {12.5, "12.5"}, {0.1, "0.1"}, {1e-7, "1e-7"}, {1e21, "1e+21"}};
  for (const auto& c : kCases) {
    std::string got = Encode(Msg{.type = "metrics", .metrics = MetricsInfo{.rtt = c.rtt}});
    // The comma marks the end of the number, so a wanted `0` cannot match the start of `0.1`. It
    // is there because `path` follows `rtt`.
    EXPECT_NE(got.find(std::string("\"rtt\":") + c.want + ","), std::string::npos) << got;
    auto back = Decode(got);
    ASSERT_TRUE(back.has_value()) << got;
    EXPECT_EQ(back->metrics->rtt, c.rtt);
  }
  // A value JSON cannot hold leaves nothing to send.
  EXPECT_EQ(Encode(Msg{.type = "metrics", .metrics = MetricsInfo{.rtt = std::nan("")}}), "");
}

TEST(Decode, MissingKeysReadAsZero) {
  struct Case {
    const char* json;
    Msg want;
  };
  // Null and missing are the same to Decode: `"metrics":null` leaves the optional unset, while
  // `{}` sets it with zeros. A bare `null` reads as an empty message.
  const Case kCases[] = {
      {R"({"type":"select"})", {.type = "select", .display = 0}},
      {R"({"type":"quality"})", {.type = "quality", .quality_cap = 0}},
      {R"({"type":"view_only"})", {.type = "view_only", .view_only = false}},
      {R"({"type":"metrics"})", {.type = "metrics"}},
      {R"({"type":"metrics","metrics":null})", {.type = "metrics"}},
      {R"({"type":"metrics","metrics":{}})", {.type = "metrics", .metrics = MetricsInfo{}}},
      {R"({"type":"x","unknown":[1,{"a":2}],"display":null})", {.type = "x"}},
      {R"( {"display":3} )", {.display = 3}},
      {"null", {}},
      {R"({"type":"metrics","metrics":{"rtt":7,"fps":60}})", {.type = "metrics", .metrics = MetricsInfo{.fps = 60, .rtt = 7}}},
  };
  for (const auto& c : kCases) {
    auto got = Decode(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(Decode, MalformedInputIsAnError) {
  // 4294967296 is 2^32, too large for an int, and 18446744073709551615 is 2^64 - 1, too large for
  // an int64_t. `1e2` is refused although it equals 100, because it is written in floating-point
  // form.
  const char* kCases[] = {
      "",
      "  ",
      "{",
      R"({"type":"select"} x)",
      "[]",
      "42",
      R"("select")",
      R"({"type":3})",
      R"({"display":"1"})",
      R"({"display":1.5})",
      R"({"display":1e2})",
      R"({"display":4294967296})",
      R"({"clip_id":18446744073709551615})",
      R"({"view_only":1})",
      R"({"displays":{}})",
      R"({"displays":[1]})",
      R"({"displays":[{"primary":"yes"}]})",
      R"({"metrics":[]})",
      R"({"metrics":{"rtt":"fast"}})",
      "{\"type\":\"a\xff\"}",
  };
  for (const char* c : kCases) {
    auto got = Decode(c);
    EXPECT_FALSE(got.has_value()) << c;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
    // one.
    if (!got) {
      EXPECT_FALSE(got.error().text().empty()) << c;
    }
  }
}

TEST(ClipboardChunks, CutsBase64IntoChunks) {
  struct Case {
    const char* name;
    size_t text_bytes;
    std::vector<size_t> chunk_sizes;
  };
  // Base64 turns every three bytes, or a rest of one or two, into four characters: 5 bytes give 8,
  // 9000 give 12000, 9001 give 12004 and 18750 give 25000. The last chunk takes the remainder,
  // such as 4 or 1000.
  const Case kCases[] = {
      {"empty text is one empty chunk", 0, {0}},
      {"short text", 5, {8}},
      {"9000 bytes fill exactly one chunk", 9000, {12000}},
      {"one byte more makes a second chunk", 9001, {12000, 4}},
      {"25,000 characters of Base64 make three chunks", 18750, {12000, 12000, 1000}},
  };
  for (const auto& c : kCases) {
    std::string text(c.text_bytes, 'x');
    // A changing text, unlike one repeated letter, makes a swapped or repeated chunk show up when
    // the joined text is compared.
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
    auto chunks = ClipboardChunks(text, 7);
    // Stops the test on a wrong count, since the loop below indexes `chunk_sizes` by chunk.
    ASSERT_EQ(chunks.size(), c.chunk_sizes.size()) << c.name;
    std::string joined;
    for (size_t i = 0; i < chunks.size(); i++) {
      EXPECT_EQ(chunks[i].type, "clipboard") << c.name;
      EXPECT_EQ(chunks[i].clip_id, 7) << c.name;
      EXPECT_EQ(chunks[i].clip_seq, static_cast<int>(i)) << c.name;
      EXPECT_EQ(chunks[i].clip_total, static_cast<int>(chunks.size())) << c.name;
      EXPECT_EQ(chunks[i].clipboard.size(), c.chunk_sizes[i]) << c.name << " chunk " << i;
      joined += chunks[i].clipboard;
    }
    EXPECT_EQ(joined, base::Base64Encode(text)) << c.name;
  }
}

// The first index is 0, which Encode leaves out, so the reader gets it from the default.
// `clip_total` is at least 1 and therefore present in each chunk.
TEST(ClipboardChunks, FirstChunkGoesOutWithoutSeq) {
  auto chunks = ClipboardChunks(std::string(18750, 'q'), 1);
  ASSERT_EQ(chunks.size(), 3u);
  std::string first = Encode(chunks[0]);
  EXPECT_EQ(first.find("clip_seq"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("clip_total":3)"), std::string::npos) << first;
  EXPECT_NE(Encode(chunks[2]).find(R"("clip_seq":2,"clip_total":3)"), std::string::npos);
}

}  // namespace
}  // namespace talvo::control

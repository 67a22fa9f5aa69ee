/*
 * Pins the wire format of the signalling records and what the decoders accept. Encoders are
 * compared with exact texts, since key order and omitted fields are part of the format. Round
 * trips then check that raw members come back byte for byte, even when nested a million levels
 * deep. The remaining tests cover malformed input and how each Envelope reader treats a payload it
 * cannot use.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

namespace talvo::protocol {
namespace {

TEST(Encode, KeyOrderAndOmission) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Four bytes leave one over after a group of three, which forces the "==" padding in the
  // expected text.
  Signal pake{.kind = "pake_a", .name = "Oficina", .pake_msg = {0x01, 0x02, 0x03, 0x04}};
  // The byte 0xff encodes to "/w==", which ties the encoder to the standard Base64 alphabet with
  // its slash, not the URL-safe one.
  Signal offer{.kind = "offer", .sdp = "v=0\r\n", .fp_mac = {0xff}};
  const Case kCases[] = {
      {"register", Encode(Envelope{.type = "register", .from = "123456789", .token = "tok"}),
       R"({"type":"register","from":"123456789","token":"tok"})"},
      {"register without token", Encode(Envelope{.type = "register", .from = "1"}),
       R"({"type":"register","from":"1"})"},
      {"empty envelope keeps type", Encode(Envelope{}), R"({"type":""})"},
      {"all envelope keys in order",
       Encode(Envelope{.type = "t", .from = "f", .to = "o", .token = "k", .payload = "[1, 2]", .error = "e"}),
       R"({"type":"t","from":"f","to":"o","token":"k","payload":[1, 2],"error":"e"})"},
      {"bye", Encode(Signal{.kind = "bye"}), R"({"kind":"bye"})"},
      {"pake with padding", Encode(pake), R"({"kind":"pake_a","name":"Oficina","pake_msg":"AQIDBA=="})"},
      {"offer with mac", Encode(offer), R"({"kind":"offer","sdp":"v=0\r\n","fp_mac":"/w=="})"},
      {"reject", Encode(Signal{.kind = "reject", .reason = "contraseña incorrecta"}),
       R"({"kind":"reject","reason":"contraseña incorrecta"})"},
      {"presence query", Encode(Presence{.ids = {"1", "2"}}), R"({"ids":["1","2"]})"},
      {"presence answer none online", Encode(Presence{}), R"({})"},
      {"ice server", Encode(ICEServer{.urls = {"turn:t:3478"}, .username = "u", .credential = "c"}),
       R"({"urls":["turn:t:3478"],"username":"u","credential":"c"})"},
      {"ice server without urls", Encode(ICEServer{}), R"({"urls":null})"},
      {"invalid utf-8 replaced", Encode(Signal{.kind = "request", .name = "a\xff"}),
       "{\"kind\":\"request\",\"name\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Decode, RawMembersPassThroughByteForByte) {
  // The uneven spacing is deliberate: parsing this record and writing it again would normalise it,
  // and the comparisons below would fail.
  const std::string candidate =
      R"({ "candidate" : "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host", "sdpMid":"0",)"
      R"( "sdpMLineIndex":0, "usernameFragment":null })";
  Signal s{.kind = "candidate", .candidate = candidate};
  std::string payload = Encode(s);
  // Two raw levels are stacked here: the candidate sits unparsed inside the signal, and the signal
  // unparsed inside the envelope.
  Envelope env{.type = "connect", .to = "42", .payload = payload};
  std::string wire = Encode(env);

  auto back = DecodeEnvelope(wire);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->payload, payload);
  // Holds because the envelope's keys are already in the encoder's order and the payload was not
  // touched.
  EXPECT_EQ(Encode(*back), wire);
  auto sig = back->AsSignal();
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_EQ(sig->candidate, candidate);
  EXPECT_EQ(*sig, s);

  // White space and escapes inside a relayed payload survive too.
  const std::string odd = R"({"type":"x","payload" :	{"kind":"offer","sdp":"a\"}b\\"} , "from":"7"})";
  auto e = DecodeEnvelope(odd);
  ASSERT_TRUE(e.has_value());
  // The tab before the value and the space after it are left out, while the escaped quote and the
  // brace inside the string must not end the value early.
  EXPECT_EQ(e->payload, R"({"kind":"offer","sdp":"a\"}b\\"})");
  EXPECT_EQ(e->from, "7");
  EXPECT_EQ(e->AsSignal()->sdp, "a\"}b\\");
}

TEST(Decode, SignalRoundTripAndBase64) {
  // Five bytes need one padding character and three need none, so both endings are read back.
  Signal s{.kind = "pake_b", .name = "Casa", .pake_msg = {1, 2, 3, 4, 5}, .fp_mac = {9, 8, 7}};
  auto back = DecodeSignal(Encode(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);

  struct Case {
    const char* json;
    bool ok;
  };
  // Unknown members are skipped and a null field reads as empty, but a wrong type, bad Base64, a
  // top-level array or cut-off text rejects the whole signal.
  const Case kCases[] = {
      {R"({"kind":"offer","fp_mac":"AQID"})", true},
      {R"({"kind":"offer","fp_mac":"AQI"})", false},  // unpadded
      {R"({"kind":"offer","pake_msg":"***="})", false},
      {R"({"kind":5})", false},
      {R"({"kind":"bye","unknown":{"a":[1]}})", true},
      {R"({"kind":null})", true},
      {R"([1,2])", false},
      {R"({"kind":"bye")", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeSignal(c.json).has_value(), c.ok) << c.json;
}

TEST(Envelope, PayloadReaders) {
  // The payload is left empty, which is not valid JSON: AsSignal must report it, while the other
  // three readers return their empty value.
  Envelope none{.type = "offer"};
  auto sig = none.AsSignal();
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text(), "unexpected end of JSON input");
  EXPECT_TRUE(none.AsICEServers().empty());
  EXPECT_EQ(none.AsPresence(), Presence{});
  EXPECT_EQ(none.Text(), "");

  Envelope reg{.type = "registered",
               .payload = R"([{"urls":["stun:s:3478"]},{"urls":["turn:t"],"username":"u","credential":"c"}])"};
  std::vector<ICEServer> want{{.urls = {"stun:s:3478"}}, {.urls = {"turn:t"}, .username = "u", .credential = "c"}};
  EXPECT_EQ(reg.AsICEServers(), want);
  // Valid JSON of the wrong shape, an object instead of a list, is treated like text that does not
  // parse.
  EXPECT_TRUE(Envelope{.payload = R"({"urls":1})"}.AsICEServers().empty());

  Envelope pres{.type = "presence", .payload = R"({"online":["1","3"]})"};
  EXPECT_EQ(pres.AsPresence().online, (std::vector<std::string>{"1", "3"}));
  // A record without the list and plain garbage both give nobody online.
  EXPECT_TRUE(Envelope{.payload = "{}"}.AsPresence().online.empty());
  EXPECT_TRUE(Envelope{.payload = "garbage"}.AsPresence().online.empty());

  EXPECT_EQ(Envelope{.payload = R"("hola")"}.Text(), "hola");
  EXPECT_EQ(Envelope{.payload = R"({"a":1})"}.Text(), "");
}

// `levels` nested containers: arrays, or objects of one member "a" each.
std::string Nested(size_t levels, bool objects) {
  std::string out;
  // An object level takes five characters to open and one to close, an array level one of each,
  // and the final 1 is the innermost value. Two object levels give 2 * 6 + 1 = 13 characters.
  out.reserve(levels * (objects ? 6 : 2) + 1);
  for (size_t i = 0; i < levels; i++) out += objects ? R"({"a":)" : "[";
  out += "1";
  for (size_t i = 0; i < levels; i++) out += objects ? '}' : ']';
  return out;
}

// At a million levels, a decoding step that recursed once per level would be likely to exhaust the
// call stack, so this guards the iterative scan in RawMember.
TEST(Decode, DeeplyNestedRawMembersPassThrough) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case kCases[] = {
      {"a million arrays", Nested(1'000'000, false)},
      {"a million objects", Nested(1'000'000, true)},
      {"brackets inside strings", R"([["]]]}}}",{"}":"[[["}],"\\\"]"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeEnvelope(R"({"type":"x","from":"1","payload":)" + c.value + R"(,"to":"2"})");
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(e->payload, c.value);
    EXPECT_EQ(e->to, "2");
    // The same value is now the last member, so it is followed by the closing brace of the object
    // and not by a comma as in the envelope above.
    auto s = DecodeSignal(R"({"kind":"candidate","candidate":)" + c.value + "}");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->candidate, c.value);
  }
}

TEST(Decode, EnvelopeRejectsWhatIsNoEnvelope) {
  // The list mixes broken syntax, valid JSON that is not an object, and objects whose known fields
  // are not strings.
  for (const char* bad : {"not json", "[]", R"({"type":1})", R"({"type":"x","from":{}})", "\"text\""})
    EXPECT_FALSE(DecodeEnvelope(bad).has_value()) << bad;
  // The extra boolean member has no field in the record and must not cause an error.
  auto ok = DecodeEnvelope(R"({"type":"error","error":"token inválido","extra":true})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->error, "token inválido");
}

}  // namespace
}  // namespace talvo::protocol

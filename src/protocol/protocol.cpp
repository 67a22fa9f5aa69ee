/*
 * Turns the signalling records into compact JSON and back. The encoders append members in a fixed
 * order through ObjectWriter; the decoders parse the whole text first, then copy the fields they
 * know and ignore the rest. An envelope's payload and a signal's candidate stay raw text in both
 * directions, spliced in when writing and cut from the original text when reading. A payload is
 * therefore decoded in a second step, when one of the Envelope readers is called on it.
 */
#include "protocol/protocol.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "protocol/json_raw.h"

namespace talvo::protocol {
namespace {

using json = nlohmann::json;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;
using base::json::ParseObject;
using base::json::ReadText;
using base::json::ReadTextList;
using internal::ObjectWriter;


// An absent or empty field succeeds and leaves `out` as it was, so the two cases look the same to
// the caller. Text that is not valid Base64, such as the unpadded "AQI", fails with the key named
// in the error.
Status readBytes(const json& j, const char* key, std::vector<uint8_t>& out) {
  std::string text;
  if (auto s = ReadText(j, key, text); !s) return s;
  if (text.empty()) return {};
  auto d = base::Base64Decode(text);
  if (!d) return Fail(Errorf("json: el campo %q: %w", key, d.error()));
  out = std::move(*d);
  return {};
}

// `j` must be the parse of this same `text`: the tree tells whether the key exists, the scan then
// finds its bytes. An explicit null member comes back as the four characters null, not as an empty
// string.
std::string rawOrEmpty(std::string_view text, const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return {};
  auto raw = internal::RawMember(text, key);
  return raw ? std::string(*raw) : std::string();
}

std::string listJSON(const std::vector<std::string>& v) {
  return base::json::Dump(json(v));
}

Result<ICEServer> iceServerFrom(const json& j) {
  ICEServer s;
  // A null entry counts as a server with no fields set, so the list [null] decodes to one empty
  // ICEServer.
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail("json: se esperaba un objeto ICEServer");
  if (auto r = ReadTextList(j, "urls", s.urls); !r) return Fail(r.error());
  if (auto r = ReadText(j, "username", s.username); !r) return Fail(r.error());
  if (auto r = ReadText(j, "credential", s.credential); !r) return Fail(r.error());
  return s;
}

}  // namespace

std::string Encode(const Envelope& e) {
  ObjectWriter w;
  w.Text("type", e.type);
  if (!e.from.empty()) w.Text("from", e.from);
  if (!e.to.empty()) w.Text("to", e.to);
  if (!e.token.empty()) w.Text("token", e.token);
  // Raw writes the payload unquoted and unchecked. It must already be one valid JSON value, or the
  // whole envelope becomes unreadable.
  if (!e.payload.empty()) w.Raw("payload", e.payload);
  if (!e.error.empty()) w.Text("error", e.error);
  return std::move(w).Finish();
}

std::string Encode(const Signal& s) {
  ObjectWriter w;
  w.Text("kind", s.kind);
  if (!s.sdp.empty()) w.Text("sdp", s.sdp);
  if (!s.candidate.empty()) w.Raw("candidate", s.candidate);
  if (!s.reason.empty()) w.Text("reason", s.reason);
  if (!s.name.empty()) w.Text("name", s.name);
  // Bytes need not be valid text, so they travel as Base64: 01 02 03 04 is written as "AQIDBA==".
  if (!s.pake_msg.empty()) w.Text("pake_msg", base::Base64Encode(s.pake_msg));
  if (!s.fp_mac.empty()) w.Text("fp_mac", base::Base64Encode(s.fp_mac));
  return std::move(w).Finish();
}

std::string Encode(const Presence& p) {
  ObjectWriter w;
  if (!p.ids.empty()) w.Raw("ids", listJSON(p.ids));
  if (!p.online.empty()) w.Raw("online", listJSON(p.online));
  return std::move(w).Finish();
}

std::string Encode(const ICEServer& s) {
  ObjectWriter w;
  w.Raw("urls", s.urls.empty() ? "null" : listJSON(s.urls));
  if (!s.username.empty()) w.Text("username", s.username);
  if (!s.credential.empty()) w.Text("credential", s.credential);
  return std::move(w).Finish();
}

std::string Encode(const std::vector<ICEServer>& list) {
  // An empty list is written as null rather than [], and DecodeICEServers reads null back as an
  // empty list.
  if (list.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out.push_back(',');
    out += Encode(list[i]);
  }
  out.push_back(']');
  return out;
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  Envelope e;
  // The text null is accepted as an empty record; returning here keeps the field reads below to
  // real objects.
  if (j->is_null()) return e;
  // Each pair points at the field to fill, so ReadText writes straight into `e`. The first entry
  // spells out std::pair because the element type is deduced from it.
  for (auto [key, field] : {std::pair{"type", &e.type}, {"from", &e.from}, {"to", &e.to},
                            {"token", &e.token}, {"error", &e.error}}) {
    if (auto r = ReadText(*j, key, *field); !r) return Fail(r.error());
  }
  // Taken from `text` and not dumped from the tree, so spacing, escapes and key order survive
  // relaying.
  e.payload = rawOrEmpty(text, *j, "payload");
  return e;
}

Result<Signal> DecodeSignal(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  Signal s;
  if (j->is_null()) return s;
  for (auto [key, field] : {std::pair{"kind", &s.kind}, {"sdp", &s.sdp}, {"reason", &s.reason},
                            {"name", &s.name}}) {
    if (auto r = ReadText(*j, key, *field); !r) return Fail(r.error());
  }
  if (auto r = readBytes(*j, "pake_msg", s.pake_msg); !r) return Fail(r.error());
  if (auto r = readBytes(*j, "fp_mac", s.fp_mac); !r) return Fail(r.error());
  s.candidate = rawOrEmpty(text, *j, "candidate");
  return s;
}

Result<Presence> DecodePresence(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  Presence p;
  if (j->is_null()) return p;
  if (auto r = ReadTextList(*j, "ids", p.ids); !r) return Fail(r.error());
  if (auto r = ReadTextList(*j, "online", p.online); !r) return Fail(r.error());
  return p;
}

Result<std::vector<ICEServer>> DecodeICEServers(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return Fail(j.error());
  std::vector<ICEServer> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Fail("json: se esperaba una lista de servidores ICE");
  for (const auto& e : *j) {
    auto s = iceServerFrom(e);
    // One bad entry discards the whole list, including the servers already read.
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<ICEServer> Envelope::AsICEServers() const {
  auto r = DecodeICEServers(payload);
  // The error is dropped here, so a broken payload and a valid empty list look alike; AsSignal is
  // the reader that keeps the error.
  return r ? std::move(*r) : std::vector<ICEServer>{};
}

base::Result<Signal> Envelope::AsSignal() const { return DecodeSignal(payload); }

Presence Envelope::AsPresence() const {
  auto r = DecodePresence(payload);
  return r ? std::move(*r) : Presence{};
}

std::string Envelope::Text() const {
  try {
    // This overload throws on malformed input, an empty payload included; the handler lets that
    // fall through to the empty result.
    json j = json::parse(payload);
    if (j.is_string()) return j.get<std::string>();
  } catch (const json::exception&) {
  }
  return {};
}

}  // namespace talvo::protocol

/*
 * Turns control messages into JSON text and back, and cuts clipboard text into a series of
 * messages. Encode builds the text by hand through Writer, which fixes the key order, and leaves
 * out zero, empty and false members. Decode starts from a default Msg and fills in the keys it
 * finds, so what was left out comes back as the same value. The two must therefore agree on key
 * names and defaults. ClipboardChunks yields Msg records, which still have to go through Encode.
 */
#include "control/msg.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"

namespace talvo::control {
namespace {

using json = nlohmann::json;
using base::Fail;
using base::Result;
using base::json::Member;
using base::json::ParseObject;
using base::json::ReadBool;
using base::json::ReadFloat;
using base::json::ReadInt;
using base::json::ReadText;

std::string literal(std::string_view s) { return base::json::StringLiteral(s); }

// Writes a compact JSON object member by member, in the order given.
class Writer {
 public:
  Writer() : out_("{") {}
  Writer& Text(std::string_view k, std::string_view v) { return Raw(k, literal(v)); }
  Writer& Int(std::string_view k, int64_t v) { return Raw(k, std::to_string(v)); }
  Writer& Bool(std::string_view k, bool v) { return Raw(k, v ? "true" : "false"); }
  // `v` goes in unescaped, so it must already be valid JSON, such as a number or a finished
  // object. Plain text belongs in Text.
  Writer& Raw(std::string_view k, std::string_view v) {
    // `out_` starts as a lone brace, so a length above 1 means that a member is already there and
    // a comma is due.
    if (out_.size() > 1) out_.push_back(',');
    out_ += literal(k);
    out_.push_back(':');
    out_ += v;
    return *this;
  }
  std::string Finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  std::string out_;
};

// The shortest text that reads back as `v`: integral values without a
// fraction, very small or large ones in exponent form.
std::string number(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is ruled out first, since it lies below 1e-6 and would otherwise come out in exponent
  // form. 1e-7 and 1e21 take the exponent form, 0.1 and 3 the fixed one.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // to_chars writes at least two exponent digits, so 1e-07 is shortened to 1e-7. Positive
  // exponents start at 21 here and have no zero to drop.
  if (auto e = s.find("e-0"); e != std::string::npos) s.erase(e + 2, 1);
  return s;
}

Result<DisplayInfo> displayFrom(const json& j) {
  DisplayInfo d;
  // A null element counts as a display with every value at its default.
  if (j.is_null()) return d;
  if (!j.is_object()) return Fail("json: el campo \"displays\" tiene un elemento que no es un objeto");
  for (auto [key, field] : {std::pair{"index", &d.index}, {"x", &d.x}, {"y", &d.y}, {"w", &d.w}, {"h", &d.h}})
    if (auto r = ReadInt(j, key, *field); !r) return Fail(r.error());
  if (auto r = ReadBool(j, "primary", d.primary); !r) return Fail(r.error());
  return d;
}

Result<MetricsInfo> metricsFrom(const json& j) {
  MetricsInfo m;
  if (!j.is_object()) return Fail("json: el campo \"metrics\" no es un objeto");
  for (auto [key, field] :
       {std::pair{"fps", &m.fps}, {"bitrate", &m.bitrate}, {"width", &m.width}, {"height", &m.height}})
    if (auto r = ReadInt(j, key, *field); !r) return Fail(r.error());
  if (auto r = ReadFloat(j, "rtt", m.rtt); !r) return Fail(r.error());
  if (auto r = ReadText(j, "path", m.path); !r) return Fail(r.error());
  return m;
}

}  // namespace

std::string Encode(const Msg& m) {
  Writer w;
  w.Text("type", m.type);
  if (!m.displays.empty()) {
    std::string list = "[";
    for (const auto& d : m.displays) {
      if (list.size() > 1) list.push_back(',');
      list += Writer()
                  .Int("index", d.index)
                  .Int("x", d.x)
                  .Int("y", d.y)
                  .Int("w", d.w)
                  .Int("h", d.h)
                  .Bool("primary", d.primary)
                  .Finish();
    }
    list.push_back(']');
    w.Raw("displays", list);
  }
  if (m.display) w.Int("display", m.display);
  if (!m.clipboard.empty()) w.Text("clipboard", m.clipboard);
  if (m.clip_id) w.Int("clip_id", m.clip_id);
  if (m.clip_seq) w.Int("clip_seq", m.clip_seq);
  if (m.clip_total) w.Int("clip_total", m.clip_total);
  // Each coordinate is left out on its own: a cursor at (0, 5) is sent with `cursor_y` alone.
  if (m.cursor_x) w.Int("cursor_x", m.cursor_x);
  if (m.cursor_y) w.Int("cursor_y", m.cursor_y);
  if (m.cursor_visible) w.Bool("cursor_visible", true);
  if (!m.cursor_shape.empty()) w.Text("cursor_shape", m.cursor_shape);
  if (m.quality_cap) w.Int("quality_cap", m.quality_cap);
  if (m.view_only) w.Bool("view_only", true);
  if (m.metrics) {
    const MetricsInfo& x = *m.metrics;
    // JSON has no form for NaN or infinity, so the members already written are dropped and the
    // caller gets an empty text.
    if (!std::isfinite(x.rtt)) return {};
    w.Raw("metrics", Writer()
                         .Int("fps", x.fps)
                         .Int("bitrate", x.bitrate)
                         .Int("width", x.width)
                         .Int("height", x.height)
                         .Raw("rtt", number(x.rtt))
                         .Text("path", x.path)
                         .Finish());
  }
  return w.Finish();
}

Result<Msg> Decode(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  Msg m;
  if (j->is_null()) return m;
  for (auto [key, field] : {std::pair{"type", &m.type}, {"clipboard", &m.clipboard}, {"cursor_shape", &m.cursor_shape}})
    if (auto r = ReadText(*j, key, *field); !r) return Fail(r.error());
  for (auto [key, field] : {std::pair{"display", &m.display}, {"clip_seq", &m.clip_seq}, {"clip_total", &m.clip_total},
                            {"cursor_x", &m.cursor_x}, {"cursor_y", &m.cursor_y}, {"quality_cap", &m.quality_cap}})
    if (auto r = ReadInt(*j, key, *field); !r) return Fail(r.error());
  // `clip_id` is an int64_t, so its pointer cannot join the list of int pointers above.
  if (auto r = ReadInt(*j, "clip_id", m.clip_id); !r) return Fail(r.error());
  for (auto [key, field] : {std::pair{"cursor_visible", &m.cursor_visible}, {"view_only", &m.view_only}})
    if (auto r = ReadBool(*j, key, *field); !r) return Fail(r.error());
  if (const json* d = Member(*j, "displays")) {
    if (!d->is_array()) return Fail("json: el campo \"displays\" no es una lista");
    for (const auto& e : *d) {
      auto info = displayFrom(e);
      if (!info) return Fail(info.error());
      m.displays.push_back(*info);
    }
  }
  if (const json* x = Member(*j, "metrics")) {
    auto info = metricsFrom(*x);
    if (!info) return Fail(info.error());
    // An empty object still sets the optional, which keeps `"metrics":{}` apart from a missing
    // key.
    m.metrics = std::move(*info);
  }
  return m;
}

std::vector<Msg> ClipboardChunks(std::string_view text, int64_t clip_id) {
  std::string b64 = base::Base64Encode(text);
  // Rounds up: 12004 characters give (12004 + 11999) / 12000 = 2. Empty text gets one chunk, or no
  // message would announce it.
  size_t total = b64.empty() ? 1 : (b64.size() + kClipChunkChars - 1) / kClipChunkChars;
  std::vector<Msg> out;
  out.reserve(total);
  for (size_t i = 0; i < total; i++) {
    Msg m;
    m.type = type::kClipboard;
    // The cut falls in the Base64 text, and joining the chunks in `clip_seq` order restores it. As
    // 12000 is a multiple of four, each chunk also decodes on its own.
    m.clipboard = b64.substr(std::min(b64.size(), i * kClipChunkChars), kClipChunkChars);
    m.clip_id = clip_id;
    m.clip_seq = static_cast<int>(i);
    m.clip_total = static_cast<int>(total);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace talvo::control

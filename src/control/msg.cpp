#include "control/msg.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"

namespace talvo::control {
namespace {

using json = nlohmann::json;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

std::string literal(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes a compact JSON object member by member, in the order given.
class Writer {
 public:
  Writer() : out_("{") {}
  Writer& Text(std::string_view k, std::string_view v) { return Raw(k, literal(v)); }
  Writer& Int(std::string_view k, int64_t v) { return Raw(k, std::to_string(v)); }
  Writer& Bool(std::string_view k, bool v) { return Raw(k, v ? "true" : "false"); }
  Writer& Raw(std::string_view k, std::string_view v) {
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
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (auto e = s.find("e-0"); e != std::string::npos) s.erase(e + 2, 1);
  return s;
}

Result<json> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  try {
    json j = json::parse(text);
    if (!j.is_object() && !j.is_null()) return Fail(Errorf("json: se esperaba un objeto, no %s", j.type_name()));
    return j;
  } catch (const json::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
}

const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
Status readInt(const json& j, const char* key, T& out) {
  const json* v = member(j, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return Fail(Errorf("json: el campo %q está fuera de rango", key));
    out = static_cast<T>(u);
    return {};
  }
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return Fail(Errorf("json: el campo %q está fuera de rango", key));
    out = static_cast<T>(i);
    return {};
  }
  return Fail(Errorf("json: el campo %q no es un número entero", key));
}

Status readFloat(const json& j, const char* key, double& out) {
  const json* v = member(j, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(Errorf("json: el campo %q no es un número", key));
  out = v->get<double>();
  return {};
}

Status readBool(const json& j, const char* key, bool& out) {
  const json* v = member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(Errorf("json: el campo %q no es true/false", key));
  out = v->get<bool>();
  return {};
}

Status readText(const json& j, const char* key, std::string& out) {
  const json* v = member(j, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(Errorf("json: el campo %q no es texto", key));
  out = v->get<std::string>();
  return {};
}

Result<DisplayInfo> displayFrom(const json& j) {
  DisplayInfo d;
  if (j.is_null()) return d;
  if (!j.is_object()) return Fail("json: el campo \"displays\" tiene un elemento que no es un objeto");
  for (auto [key, field] : {std::pair{"index", &d.index}, {"x", &d.x}, {"y", &d.y}, {"w", &d.w}, {"h", &d.h}})
    if (auto r = readInt(j, key, *field); !r) return Fail(r.error());
  if (auto r = readBool(j, "primary", d.primary); !r) return Fail(r.error());
  return d;
}

Result<MetricsInfo> metricsFrom(const json& j) {
  MetricsInfo m;
  if (!j.is_object()) return Fail("json: el campo \"metrics\" no es un objeto");
  for (auto [key, field] :
       {std::pair{"fps", &m.fps}, {"bitrate", &m.bitrate}, {"width", &m.width}, {"height", &m.height}})
    if (auto r = readInt(j, key, *field); !r) return Fail(r.error());
  if (auto r = readFloat(j, "rtt", m.rtt); !r) return Fail(r.error());
  if (auto r = readText(j, "path", m.path); !r) return Fail(r.error());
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
  if (m.cursor_x) w.Int("cursor_x", m.cursor_x);
  if (m.cursor_y) w.Int("cursor_y", m.cursor_y);
  if (m.cursor_visible) w.Bool("cursor_visible", true);
  if (!m.cursor_shape.empty()) w.Text("cursor_shape", m.cursor_shape);
  if (m.quality_cap) w.Int("quality_cap", m.quality_cap);
  if (m.view_only) w.Bool("view_only", true);
  if (m.metrics) {
    const MetricsInfo& x = *m.metrics;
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
  auto j = parse(text);
  if (!j) return Fail(j.error());
  Msg m;
  if (j->is_null()) return m;
  for (auto [key, field] : {std::pair{"type", &m.type}, {"clipboard", &m.clipboard}, {"cursor_shape", &m.cursor_shape}})
    if (auto r = readText(*j, key, *field); !r) return Fail(r.error());
  for (auto [key, field] : {std::pair{"display", &m.display}, {"clip_seq", &m.clip_seq}, {"clip_total", &m.clip_total},
                            {"cursor_x", &m.cursor_x}, {"cursor_y", &m.cursor_y}, {"quality_cap", &m.quality_cap}})
    if (auto r = readInt(*j, key, *field); !r) return Fail(r.error());
  if (auto r = readInt(*j, "clip_id", m.clip_id); !r) return Fail(r.error());
  for (auto [key, field] : {std::pair{"cursor_visible", &m.cursor_visible}, {"view_only", &m.view_only}})
    if (auto r = readBool(*j, key, *field); !r) return Fail(r.error());
  if (const json* d = member(*j, "displays")) {
    if (!d->is_array()) return Fail("json: el campo \"displays\" no es una lista");
    for (const auto& e : *d) {
      auto info = displayFrom(e);
      if (!info) return Fail(info.error());
      m.displays.push_back(*info);
    }
  }
  if (const json* x = member(*j, "metrics")) {
    auto info = metricsFrom(*x);
    if (!info) return Fail(info.error());
    m.metrics = std::move(*info);
  }
  return m;
}

std::vector<Msg> ClipboardChunks(std::string_view text, int64_t clip_id) {
  std::string b64 = base::Base64Encode(text);
  size_t total = b64.empty() ? 1 : (b64.size() + kClipChunkChars - 1) / kClipChunkChars;
  std::vector<Msg> out;
  out.reserve(total);
  for (size_t i = 0; i < total; i++) {
    Msg m;
    m.type = type::kClipboard;
    m.clipboard = b64.substr(std::min(b64.size(), i * kClipChunkChars), kClipChunkChars);
    m.clip_id = clip_id;
    m.clip_seq = static_cast<int>(i);
    m.clip_total = static_cast<int>(total);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace talvo::control

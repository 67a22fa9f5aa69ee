#include "input/event.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace talvo::input {
namespace {

using json = nlohmann::json;
using base::Errorf;
using base::Fail;
using base::Result;

Result<Event> eventFrom(const json& j) {
  Event e;
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(Errorf("json: se esperaba un evento, no %s", j.type_name()));
  if (auto it = j.find("t"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("json: el campo \"t\" no es texto");
    e.t = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"x", &e.x}, {"y", &e.y}, {"b", &e.b}, {"w", &e.w}, {"k", &e.k},
                            {"h", &e.h}, {"nx", &e.nx}, {"ny", &e.ny}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return Fail(Errorf("json: el campo %q no es un número entero", key));
    bool fits = it->is_number_unsigned()
                    ? it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                    : it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                          it->get<int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) return Fail(Errorf("json: el campo %q está fuera de rango", key));
    *field = static_cast<int>(it->get<int64_t>());
  }
  return e;
}

}  // namespace

void Batch::Add(Event e) {
  if (e.t == kMouseMove) {
    if (lastMoveIdx_ != -1) {
      pending_[lastMoveIdx_] = std::move(e);
      return;
    }
    lastMoveIdx_ = static_cast<int>(pending_.size());
    pending_.push_back(std::move(e));
    return;
  }
  pending_.push_back(std::move(e));
  lastMoveIdx_ = -1;
}

std::vector<Event> Batch::Flush() {
  std::vector<Event> out;
  out.swap(pending_);
  lastMoveIdx_ = -1;
  return out;
}

std::string Encode(const Event& e) {
  std::string out = "{\"t\":";
  out += json(e.t).dump(-1, ' ', false, json::error_handler_t::replace);
  for (auto [key, v] : {std::pair{"x", e.x}, {"y", e.y}, {"b", e.b}, {"w", e.w}, {"k", e.k}, {"h", e.h},
                        {"nx", e.nx}, {"ny", e.ny}}) {
    if (!v) continue;
    out += base::Sprintf(",\"%s\":%d", key, v);
  }
  out.push_back('}');
  return out;
}

std::string EncodeBatch(std::span<const Event> events) {
  if (events.size() == 1) return Encode(events[0]);
  std::string out = "[";
  for (const auto& e : events) {
    if (out.size() > 1) out.push_back(',');
    out += Encode(e);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<Event>> DecodeBatch(std::string_view text) {
  std::vector<Event> out;
  if (text.empty()) return out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
  if (text.front() != '[') {
    auto e = eventFrom(j);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
    return out;
  }
  for (const auto& item : j) {
    auto e = eventFrom(item);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace talvo::input

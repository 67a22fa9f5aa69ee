/*
 * Collects outgoing input events and turns them into JSON text and back. Add merges moves into the
 * pending list, Flush hands the list over and EncodeBatch writes it through Encode; on the
 * receiving side DecodeBatch parses the text and passes each object to eventFrom. Decoding is all
 * or nothing: one bad event fails the whole batch.
 */
#include "input/event.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace talvo::input {
namespace {

using json = nlohmann::json;
using base::Errorf;
using base::Fail;
using base::Result;
using base::json::ReadInt;
using base::json::ReadText;

Result<Event> eventFrom(const json& j) {
  Event e;
  // A null stands for a default event, so "[null]" decodes to one Event with an empty t.
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(Errorf("json: se esperaba un evento, no %s", j.type_name()));
  if (auto r = ReadText(j, "t", e.t); !r) return Fail(r.error());
  for (auto [key, field] : {std::pair{"x", &e.x}, {"y", &e.y}, {"b", &e.b}, {"w", &e.w}, {"k", &e.k},
                            {"h", &e.h}, {"nx", &e.nx}, {"ny", &e.ny}}) {
    if (auto r = ReadInt(j, key, *field); !r) return Fail(r.error());
  }
  return e;
}

}  // namespace

void Batch::Add(Event e) {
  if (e.t == kMouseMove) {
    // A run is still open: moves 1, 2, 3 leave only 3, in the slot the first one took.
    if (lastMoveIdx_ != -1) {
      pending_[lastMoveIdx_] = std::move(e);
      return;
    }
    lastMoveIdx_ = static_cast<int>(pending_.size());
    pending_.push_back(std::move(e));
    return;
  }
  pending_.push_back(std::move(e));
  // Any other event ends the run, so a later move is appended after it.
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
  out += base::json::StringLiteral(e.t);
  for (auto [key, v] : {std::pair{"x", e.x}, {"y", e.y}, {"b", e.b}, {"w", e.w}, {"k", e.k}, {"h", e.h},
                        {"nx", e.nx}, {"ny", e.ny}}) {
    // Nothing is lost by skipping zeros: a member absent from the JSON decodes to 0.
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
  auto j = base::json::Parse(text);
  if (!j) return Fail(j.error());
  if (text.front() != '[') {
    auto e = eventFrom(*j);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
    return out;
  }
  for (const auto& item : *j) {
    auto e = eventFrom(item);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace talvo::input

#include "filexfer/frames.h"

#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace talvo::filexfer {
namespace {

using json = nlohmann::json;
using base::Errorf;
using base::Fail;

void putU32(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

Bytes OfferFrame(const Offer& o) {
  std::string text = "{\"id\":" + std::to_string(o.id) + ",\"name\":" +
                     json(o.name).dump(-1, ' ', false, json::error_handler_t::replace) +
                     ",\"size\":" + std::to_string(o.size) + "}";
  Bytes out;
  out.reserve(1 + text.size());
  out.push_back(kFrameOffer);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes ChunkFrame(uint32_t id, uint32_t seq, std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(kChunkHeaderSize + data.size());
  out.push_back(kFrameChunk);
  putU32(out, id);
  putU32(out, seq);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes EndFrame(uint32_t id) {
  Bytes out;
  out.reserve(kEndFrameSize);
  out.push_back(kFrameEnd);
  putU32(out, id);
  return out;
}

base::Result<Offer> DecodeOffer(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Errorf("json: %s", e.what()));
  }
  Offer o;
  if (j.is_null()) return o;
  if (!j.is_object()) return Fail(Errorf("json: se esperaba un objeto, no %s", j.type_name()));
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0) ||
        it->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return Fail("json: el campo \"id\" no es un entero de 32 bits sin signo");
    o.id = static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("json: el campo \"name\" no es texto");
    o.name = it->get<std::string>();
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
      return Fail("json: el campo \"size\" no es un entero de 64 bits");
    o.size = it->get<int64_t>();
  }
  return o;
}

}  // namespace talvo::filexfer

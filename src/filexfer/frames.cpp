/*
 * Builds the three kinds of frame and reads the offer's JSON back. Each builder reserves the exact
 * size, writes the type byte and appends its big-endian integers, data or text. DecodeOffer reads
 * field by field and ends at the first error.
 */
#include "filexfer/frames.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace talvo::filexfer {
namespace {

using json = nlohmann::json;
using base::Fail;

// Shifts put the highest byte first on a machine of any byte order: 0x01020304 goes out as 01 02
// 03 04.
void putU32(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

Bytes OfferFrame(const Offer& o) {
  // Fixed key order and no spaces give equal offers equal bytes. Only the name needs escaping.
  std::string text = "{\"id\":" + std::to_string(o.id) + ",\"name\":" +
                     base::json::StringLiteral(o.name) +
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
  auto j = base::json::ParseObject(text);
  if (!j) return Fail(j.error());
  Offer o;
  // The JSON text null is accepted and gives id 0, an empty name and size 0.
  if (j->is_null()) return o;
  // The offer's numbers fail with one text each, whatever is wrong with them.
  if (!base::json::ReadInt(*j, "id", o.id)) return Fail("json: el campo \"id\" no es un entero de 32 bits sin signo");
  if (auto r = base::json::ReadText(*j, "name", o.name); !r) return Fail(r.error());
  // A negative size such as -1 passes, as only the range of int64_t is checked.
  if (!base::json::ReadInt(*j, "size", o.size)) return Fail("json: el campo \"size\" no es un entero de 64 bits");
  return o;
}

}  // namespace talvo::filexfer

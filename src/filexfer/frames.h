// The frames of a file transfer on the "file" data channel, one frame per
// binary message. Integers are unsigned 32-bit, big-endian.
//   offer  0x01, then the UTF-8 JSON of the offer record
//   chunk  0x02, transfer id, chunk number (from 0), 1 to 16,000 bytes of data
//   end    0x03, transfer id
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace talvo::filexfer {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFrameOffer = 0x01;
inline constexpr uint8_t kFrameChunk = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;

inline constexpr size_t kChunkSize = 16000;     // file bytes per chunk frame
inline constexpr size_t kChunkHeaderSize = 9;   // type, id, chunk number
inline constexpr size_t kEndFrameSize = 5;      // type, id

// The offer record: the transfer id the sender chose, the file's name as the
// sender knows it and its length in bytes.
struct Offer {
  uint32_t id = 0;
  std::string name;
  int64_t size = 0;

  bool operator==(const Offer&) const = default;
};

Bytes OfferFrame(const Offer& o);
Bytes ChunkFrame(uint32_t id, uint32_t seq, std::span<const uint8_t> data);
Bytes EndFrame(uint32_t id);

// Reads the JSON record that follows an offer frame's first byte. Missing
// keys read as zero or empty; wrong types and out-of-range numbers are errors.
base::Result<Offer> DecodeOffer(std::span<const uint8_t> json);

// The big-endian integer at the start of `b` (which holds at least 4 bytes).
inline uint32_t ReadU32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

}  // namespace talvo::filexfer

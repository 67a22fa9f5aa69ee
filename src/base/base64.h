// Standard Base64 (RFC 4648) with padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::base {

std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Strict decoding: padding required, no white space, no stray bits.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace talvo::base

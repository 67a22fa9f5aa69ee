// Red/blue swap of 32-bit pixels in place.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace talvo::d3d {

// Swaps bytes 0 and 2 of every 4-byte pixel of `pix`, in place; bytes 1 and 3
// stay. A length that is not a multiple of 4 is the caller's programming
// error: it fails with "input slice length is not a multiple of 4" and
// leaves every byte as it was. Moves 16 bytes per step where the processor
// has SSSE3.
base::Status BGRA(std::span<uint8_t> pix);

// The same swap four bytes at a time, whatever the processor offers; the
// same length check.
base::Status BGRAPlain(std::span<uint8_t> pix);

// Whether the processor has SSSE3 (tested once).
bool HasSSSE3();

}  // namespace talvo::d3d

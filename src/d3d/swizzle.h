// Red/blue swap of 32-bit pixels in place.
#pragma once

#include <cstdint>
#include <span>

namespace talvo::d3d {

// Swaps bytes 0 and 2 of every 4-byte pixel of `pix`, in place; bytes 1 and 3
// stay. The length must be a multiple of 4 (a caller's programming error
// otherwise: the last partial pixel is left alone). Moves 16 bytes per step
// where the processor has SSSE3.
void BGRA(std::span<uint8_t> pix);

// The same swap four bytes at a time, whatever the processor offers.
void BGRAPlain(std::span<uint8_t> pix);

// Whether the processor has SSSE3 (tested once).
bool HasSSSE3();

}  // namespace talvo::d3d

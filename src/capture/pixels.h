// Pixel conversions of the capture back ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::capture {

// Converts `n` pixels of B, G, R, X bytes (the screen's layout on Windows GDI
// and on a 24-bit X server) into R, G, B, A bytes with alpha 255. `src` and
// `dst` may be the same buffer but must not overlap otherwise.
void BGRXToRGBA(const uint8_t* src, uint8_t* dst, size_t n);

// The same conversion one pixel at a time, whatever the processor offers.
void BGRXToRGBAPlain(const uint8_t* src, uint8_t* dst, size_t n);

}  // namespace talvo::capture

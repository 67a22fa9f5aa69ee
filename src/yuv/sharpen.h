// The viewer's sharpening filter: an unsharp mask over the four direct
// neighbours of each pixel, integer-only.
#pragma once

#include <cstdint>

#include "base/image.h"

namespace talvo::yuv {

// 0 for v < 0, 255 for v > 255, else v.
constexpr uint8_t clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }

// Sharpens R, G and B of every pixel off the one-pixel border in place:
// v = p + strength * (p - avg) / 256 (truncated toward zero), where avg is the
// mean (rounded down) of the four neighbours in the picture as it was before
// the call. Alpha and the border keep their values; pictures narrower or
// lower than 3 pixels are left unchanged.
void sharpen(base::RGBAImage& img, int strength);

}  // namespace talvo::yuv

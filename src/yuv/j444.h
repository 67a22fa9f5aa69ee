// Full-range (BT.601, JPEG) 4:4:4 from B,G,R,A pixels, for libyuv builds
// that lack ARGBToJ444. Same arguments and the same sample values as
// libyuv's full-range functions (ARGBToJ400's luma; the chroma ARGBToJ420
// gives a uniform 2 x 2 block).
#pragma once

#include <cstdint>

namespace talvo::yuv {

// Returns 0, or -1 (writing nothing) for a missing buffer or a size below 1 x 1.
int argbToJ444(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width, int height);

}  // namespace talvo::yuv

// Colour conversion between RGBA pictures and the planar YUV buffers of the
// codecs (codec/codec.h), in BT.601 limited range and in full range, the RGBA
// box scaler, and the sharpened conversions the viewer shows.
//
// Every operation may run on several tasks at once. The caller guarantees a
// picture of at least 1 x 1 and a YUV buffer of the full planar size; a
// picture without pixels gives an empty buffer, and a YUV buffer shorter than
// its planar size (or a size below 1 x 1) gives an empty picture, without
// reading past the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/image.h"

namespace talvo::yuv {

// RGBA to planar YUV. Each fills `dst` when its capacity holds the planar
// size of the picture (its size becomes exactly that), else a new buffer, and
// returns it; a stable picture size allocates nothing. The picture is read
// from its top-left pixel with its own stride, so a sub-picture converts
// without a copy.

// 4:2:0, limited range.
std::vector<uint8_t> RGBAToI420Into(const base::RGBAView& img, std::vector<uint8_t> dst);
// 4:2:0, full range.
std::vector<uint8_t> RGBAToI420FullInto(const base::RGBAView& img, std::vector<uint8_t> dst);
// 4:4:4, limited range.
std::vector<uint8_t> RGBAToI444Into(const base::RGBAView& img, std::vector<uint8_t> dst);
// 4:4:4, full range.
std::vector<uint8_t> RGBAToI444FullInto(const base::RGBAView& img, std::vector<uint8_t> dst);

// Planar YUV of a w x h picture to a new RGBA picture of w x h (stride 4w,
// alpha 255 everywhere).
base::RGBAImage I420ToRGBA(std::span<const uint8_t> i420, int w, int h);
base::RGBAImage I420FullToRGBA(std::span<const uint8_t> i420, int w, int h);
base::RGBAImage I444ToRGBA(std::span<const uint8_t> i444, int w, int h);
base::RGBAImage I444FullToRGBA(std::span<const uint8_t> i444, int w, int h);

// The conversions above, then the picture sharpened with strength256 (on a
// 0 to 256 scale) when strength256 > 0.
base::RGBAImage I420ToRGBASharpenedN(std::span<const uint8_t> i420, int w, int h, int strength256);
base::RGBAImage I420FullToRGBASharpenedN(std::span<const uint8_t> i420, int w, int h, int strength256);
base::RGBAImage I444ToRGBASharpenedN(std::span<const uint8_t> i444, int w, int h, int strength256);
base::RGBAImage I444FullToRGBASharpenedN(std::span<const uint8_t> i444, int w, int h, int strength256);

// The same into `dst` when it is a w x h picture at (0, 0), else into a new
// one; gives the picture (empty on failure, as above).
base::RGBAImage I420ToRGBASharpenedInto(std::span<const uint8_t> i420, int w, int h, int strength256, base::RGBAImage dst);
base::RGBAImage I420FullToRGBASharpenedInto(std::span<const uint8_t> i420, int w, int h, int strength256,
                                            base::RGBAImage dst);
base::RGBAImage I444ToRGBASharpenedInto(std::span<const uint8_t> i444, int w, int h, int strength256, base::RGBAImage dst);
base::RGBAImage I444FullToRGBASharpenedInto(std::span<const uint8_t> i444, int w, int h, int strength256,
                                            base::RGBAImage dst);

// libyuv's box filter mode.
inline constexpr int filterBox = 3;

// Scales `src` to a new dw x dh picture with the box filter; an empty picture
// when either side has no pixels.
base::RGBAImage BoxScaleRGBA(const base::RGBAView& src, int dw, int dh);
// The same into `dst` when it is a dw x dh picture at (0, 0), else into a new
// one (base::ScaleFunc): the scaler to install as base::ScaleRGBA.
base::RGBAImage BoxScaleRGBAInto(const base::RGBAView& src, int dw, int dh, base::RGBAImage dst);

}  // namespace talvo::yuv

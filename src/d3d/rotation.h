// The desktop image of a rotated output: the duplication delivers it in the
// output's own (unrotated) orientation, and the picture is wanted in the
// desktop's.
#pragma once

#include <cstdint>

#include "base/image.h"

namespace talvo::d3d {

// How an output is turned, with DXGI_MODE_ROTATION's values. For kRotate90
// the desktop is the image turned a quarter clockwise (its top row becomes
// the desktop's right-hand column), for kRotate270 a quarter anticlockwise;
// any value but the three turns counts as no turn.
inline constexpr int kRotationUnspecified = 0;
inline constexpr int kRotationIdentity = 1;
inline constexpr int kRotate90 = 2;
inline constexpr int kRotate180 = 3;
inline constexpr int kRotate270 = 4;

// The width and height on the desktop of an image of `image` size.
base::Point DesktopSize(base::Point image, int rotation);

// A mapped image: `size` pixels of 4 bytes, rows `pitch` bytes apart (the
// pitch may be larger than 4 x width).
struct MappedImage {
  const uint8_t* bits = nullptr;
  int32_t pitch = 0;
  base::Point size;
};

// Copies `src` into `dst`, turned into the desktop's orientation; desktop
// pixels outside `dst` are skipped and pixels of `dst` the image does not
// reach keep their bytes. Allocates nothing.
void CopyToDesktop(const MappedImage& src, int rotation, base::RGBAImage& dst);

}  // namespace talvo::d3d

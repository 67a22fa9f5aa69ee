// The pointer shape that the duplication reports, turned into an RGBA image,
// and its drawing over a desktop picture.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/image.h"

namespace talvo::d3d {

// What the duplication says about a pointer shape.
struct PointerShapeInfo {
  uint32_t type = 0;  // kPointerShapeMonochrome, kPointerShapeColor or kPointerShapeMaskedColor
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;  // bytes per row of the raw shape
  base::Point hotSpot;
};

struct PointerInfo {
  base::Point pos;                     // the shape's top-left corner on the output
  base::Point size;                    // the shape's width and height in pixels
  std::vector<uint8_t> shapeInBuffer;  // the raw shape bytes, grown as needed
  base::RGBAImage shapeOutBuffer;      // the shape as an RGBA image
  bool visible = false;
};

// Turns the raw shape in p.shapeInBuffer, described by `info`, into
// p.shapeOutBuffer and p.size. Monochrome shapes become opaque white where
// their XOR bit is set and transparent elsewhere; colour shapes (BGRA rows)
// keep their pixels, in RGBA order. Bytes beyond the raw buffer count as 0.
// Any other type gives "unsupported type <name>" and a size of (0, 0).
base::Status ConvertPointerShape(PointerInfo& p, const PointerShapeInfo& info);

// Writes the shape's pixels whose alpha is not 0, without blending, over
// `img` at p.pos; positions outside `img` are skipped.
void DrawPointer(const PointerInfo& p, base::RGBAImage& img);

}  // namespace talvo::d3d

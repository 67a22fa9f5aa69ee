// Colours of the window: 8-bit non-premultiplied RGBA, and the two helpers
// that derive hover and pressed shades from a base colour.
#pragma once

#include <cstdint>

namespace talvo::ui {

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
  bool operator==(const Color&) const = default;
};

// v limited to 0..255.
constexpr uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// R, G and B each raised by amt (limited to 0..255); alpha unchanged.
constexpr Color lighten(Color c, int amt) {
  return Color{clampByte(c.r + amt), clampByte(c.g + amt), clampByte(c.b + amt), c.a};
}

// R, G and B each lowered by amt (limited to 0..255); alpha unchanged.
constexpr Color darken(Color c, int amt) {
  return Color{clampByte(c.r - amt), clampByte(c.g - amt), clampByte(c.b - amt), c.a};
}

}  // namespace talvo::ui

/*
 * Draws the artwork as filled shapes on a 24-unit layout, encodes the pixels as PNG in memory and
 * packs several PNGs behind an ICO directory. appIco runs that path for its four sizes, drawing
 * the picture afresh at each one instead of shrinking a large one. The steps share no state and
 * hand their results on as images and byte vectors.
 */
#include "icons/appicon_art.h"

#include <cmath>
#include <numbers>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace talvo::icons {

using ui::PointF;

namespace {

// Puts nine points on each corner's quarter circle, 36 in all, clockwise on screen from the top
// right; the edges between two arcs make the straight sides. The three arrays must keep the same
// corner order, and r must not exceed w / 2 or the arcs cross.
std::vector<PointF> roundedSquare(float x, float y, float w, float r) {
  std::vector<PointF> p;
  const float cx[4] = {x + w - r, x + w - r, x + r, x + r};
  const float cy[4] = {y + r, y + w - r, y + w - r, y + r};
  const double start[4] = {-90, 0, 90, 180};
  for (int c = 0; c < 4; c++)
    for (int i = 0; i <= 8; i++) {
      double a = (start[c] + 90.0 * i / 8) * std::numbers::pi / 180;
      p.push_back({cx[c] + r * static_cast<float>(std::cos(a)), cy[c] + r * static_cast<float>(std::sin(a))});
    }
  return p;
}

// Callback for the PNG encoder: it appends, so the output stays whole if the data comes in several
// pieces.
void writeTo(void* ctx, void* data, int size) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  auto* b = static_cast<uint8_t*>(data);
  v->insert(v->end(), b, b + size);
}

// Writes the low byte first whatever the machine's byte order; bits above 16 are dropped.
void le16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void le32(std::vector<uint8_t>& v, uint32_t x) {
  le16(v, x & 0xFFFF);
  le16(v, x >> 16);
}

}  // namespace

ui::Image appIconArt(int size) {
  ui::Image img(size, size);
  const float n = static_cast<float>(size);
  const ui::Color blue{30, 111, 217, 255};
  const ui::Color white{255, 255, 255, 255};
  img.FillPath(roundedSquare(0.02f * n, 0.02f * n, 0.96f * n, 0.2f * n), blue);
  // A screen with its stand, and a pointer on it.
  float s = n / 24.f;
  auto P = [&](float x, float y) { return PointF{x * s, y * s}; };
  img.FillRect(4 * s, 5 * s, 16 * s, 11 * s, white);
  img.FillRect(5.5f * s, 6.5f * s, 13 * s, 8 * s, blue);
  std::vector<PointF> stand{P(10, 16), P(14, 16), P(15, 19), P(9, 19)};
  img.FillPath(stand, white);
  std::vector<PointF> arrow{P(10, 8), P(10, 14), P(11.6f, 12.5f), P(12.8f, 14.8f), P(13.8f, 14.3f), P(12.6f, 12),
                            P(14.8f, 12)};
  img.FillPath(arrow, white);
  return img;
}

std::vector<uint8_t> encodePNG(const ui::Image& img) {
  std::vector<uint8_t> out;
  const auto& px = img.Pixels();
  stbi_write_png_to_func(writeTo, &out, px.Width(), px.Height(), 4, px.Pix(), px.Stride());
  return out;
}

std::vector<uint8_t> makeIco(const std::vector<std::vector<uint8_t>>& pngs, const std::vector<int>& sizes) {
  std::vector<uint8_t> f;
  le16(f, 0);
  le16(f, 1);
  le16(f, static_cast<uint32_t>(pngs.size()));
  // Images start after the 6-byte header and one 16-byte entry per image: four give 6 + 64 = 70.
  // The data must follow in entry order for the offsets to hold.
  uint32_t off = 6 + 16 * static_cast<uint32_t>(pngs.size());
  for (size_t i = 0; i < pngs.size(); i++) {
    int s = sizes[i];
    f.push_back(static_cast<uint8_t>(s >= 256 ? 0 : s));
    f.push_back(static_cast<uint8_t>(s >= 256 ? 0 : s));
    f.push_back(0);
    f.push_back(0);
    le16(f, 1);
    le16(f, 32);
    le32(f, static_cast<uint32_t>(pngs[i].size()));
    le32(f, off);
    off += static_cast<uint32_t>(pngs[i].size());
  }
  for (const auto& p : pngs) f.insert(f.end(), p.begin(), p.end());
  return f;
}

std::vector<uint8_t> appIco() {
  const std::vector<int> sizes{16, 32, 48, 256};
  std::vector<std::vector<uint8_t>> pngs;
  for (int s : sizes) pngs.push_back(encodePNG(appIconArt(s)));
  return makeIco(pngs, sizes);
}

}  // namespace talvo::icons

// A window that covers the whole X screen and shows a known picture, and
// notes the mouse buttons pressed on it. Xlib stays inside the .cpp file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/image.h"

namespace talvo::share::test {

// A screen-like picture: flat bars, text-like strokes and a block at `step`.
inline base::RGBAImage Pattern(int w, int h, int step) {
  base::RGBAImage img(w, h);
  const int bx = (step * 97) % (w - 120), by = (step * 53) % (h - 120);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      uint8_t r, g, b;
      if (y < 32) {
        r = 40, g = 60, b = 110;
      } else if (x < 160) {
        r = g = b = 230;
      } else if (((x / 7) + (y / 13)) % 5 == 0 && (y % 16) < 11) {
        r = g = b = 20;
      } else {
        r = static_cast<uint8_t>(250 - y / 8), g = 250, b = static_cast<uint8_t>(240 - x / 16);
      }
      if (x >= bx && x < bx + 120 && y >= by && y < by + 120) r = 220, g = 40, b = 40;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return img;
}

class PatternWindow {
 public:
  PatternWindow();
  ~PatternWindow();
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

  bool ok() const;
  int width() const;
  int height() const;
  // Shows the picture (of the screen's size) and waits until the server has it.
  void Show(const base::RGBAImage& img) {
    std::vector<uint8_t> p = Pixels(img);
    ShowPixels(p);
  }
  // The picture in the server's pixel layout, for ShowPixels.
  std::vector<uint8_t> Pixels(const base::RGBAImage& img) const;
  void ShowPixels(std::vector<uint8_t>& pixels);

  // Fills a rectangle with one colour (0xRRGGBB) and waits until the server has it.
  void Fill(int x, int y, int w, int h, uint32_t rgb);

  struct Press {
    unsigned button;  // X button number: 1 left, 2 middle, 3 right
    int x, y;         // window pixels
  };
  // Button presses seen so far.
  std::vector<Press> Presses();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::share::test

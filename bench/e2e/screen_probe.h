// One pixel of an X screen's root window, read as a camera would; Xlib stays
// in the .cpp file.
#pragma once

#include <memory>
#include <string>

namespace e2ebench {

class ScreenPixel {
 public:
  explicit ScreenPixel(const std::string& display);
  ~ScreenPixel();
  ScreenPixel(const ScreenPixel&) = delete;
  ScreenPixel& operator=(const ScreenPixel&) = delete;

  bool ok() const;
  // The green byte of the pixel at (x, y); -1 when it cannot be read.
  int greenAt(int x, int y);

 private:
  struct conn;
  std::unique_ptr<conn> c_;
};

}  // namespace e2ebench

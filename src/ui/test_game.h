// A game for window tests: runs a script of steps, one per tick, and keeps
// the frames it asked for. Test-only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/game.h"
#include "ui/widget.h"

namespace talvo::ui::testing {

class ScriptGame : public Game {
 public:
  // Each tick runs `tick` with the tick number; returning false ends the loop.
  std::function<bool(long long tick, const Input& in)> tick;
  std::function<void(Surface&)> draw;

  base::Status Update(const Input& in) override {
    if (!tick(ticks_++, in)) return base::Fail(Termination());
    return {};
  }
  void Draw(Surface& s) override {
    if (draw) draw(s);
  }
  std::pair<int, int> Layout(int w, int h) override { return {w, h}; }

 private:
  long long ticks_ = 0;
};

// The colour of a pixel of a picture.
inline Color pixel(const base::RGBAImage& img, int x, int y) {
  if (x < 0 || y < 0 || x >= img.Width() || y >= img.Height()) return {0, 0, 0, 0};
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

inline bool near(Color a, Color b, int tol = 2) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

}  // namespace talvo::ui::testing

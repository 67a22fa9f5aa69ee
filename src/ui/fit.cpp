#include "ui/fit.h"

#include <algorithm>
#include <cmath>

namespace talvo::ui {

namespace {

// The largest client size the work area holds with the frame.
base::Point room(const WorkArea& wa) {
  return {std::max(1, wa.area.Dx() - wa.frame.left - wa.frame.right),
          std::max(1, wa.area.Dy() - wa.frame.top - wa.frame.bottom)};
}

int scaled(int n, double s) { return static_cast<int>(n * s + 0.5); }

}  // namespace

double FitScale(double monitor, base::Point base, const WorkArea& wa) {
  if (monitor <= 1 || base.x <= 0 || base.y <= 0 || wa.area.Empty()) return monitor;
  const base::Point r = room(wa);
  auto fits = [&](double s) { return scaled(base.x, s) <= r.x && scaled(base.y, s) <= r.y; };
  if (fits(monitor)) return monitor;
  double s = std::floor(std::min({monitor, static_cast<double>(r.x) / base.x, static_cast<double>(r.y) / base.y}) * 100) / 100;
  while (s > 1 && !fits(s)) s = std::round(s * 100 - 1) / 100;
  return std::max(s, 1.0);
}

WindowPlace KeepPlace(const base::Rect& client, base::Point min, const WorkArea& wa) {
  const base::Point r = room(wa);
  const int w = std::min(std::max(client.Dx(), 1), r.x), h = std::min(std::max(client.Dy(), 1), r.y);
  int x = client.min.x, y = client.min.y;
  const FrameSize& f = wa.frame;
  // The right and bottom edges back onto the area, then the left and top
  // ones (which win where the window is as large as the area).
  x = std::min(x, wa.area.max.x - f.right - w);
  y = std::min(y, wa.area.max.y - f.bottom - h);
  x = std::max(x, wa.area.min.x + f.left);
  y = std::max(y, wa.area.min.y + f.top);
  return {base::Rect{{x, y}, {x + w, y + h}}, {std::clamp(min.x, 1, r.x), std::clamp(min.y, 1, r.y)}};
}

WindowPlace OpenPlace(base::Point want, base::Point min, const WorkArea& wa) {
  const base::Point r = room(wa);
  const int w = std::min(std::max(want.x, 1), r.x), h = std::min(std::max(want.y, 1), r.y);
  const int x = wa.area.min.x + wa.frame.left + (r.x - w) / 2, y = wa.area.min.y + wa.frame.top + (r.y - h) / 2;
  return KeepPlace(base::Rect{{x, y}, {x + w, y + h}}, min, wa);
}

}  // namespace talvo::ui

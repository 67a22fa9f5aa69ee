// How the window fits the display it is on: the UI scale at which the
// program's smallest layout fits the display's work area, and the window's
// size, place and smallest size there. Sizes in pixels.
#pragma once

#include <optional>

#include "base/image.h"

namespace talvo::ui {

// What the window frame adds around the part the program draws in.
struct FrameSize {
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
  bool operator==(const FrameSize&) const = default;
};

// The part of a display that windows may cover (less taskbars and docks)
// and the frame a window gets there.
struct WorkArea {
  base::Rect area;
  FrameSize frame;
};

// The work area of the display that holds the window (before the window
// opens: the display it opens on); empty when no display is known.
std::optional<WorkArea> DisplayWorkArea();

// The UI scale for a monitor of scale `monitor`: `monitor` itself where the
// layout of `base` pixels at scale 1 fits the work area at that scale (frame
// included), else the largest scale in hundredths at which it fits, never
// below 1. A monitor scale of 1 or less, or an empty base, is kept as it is.
double FitScale(double monitor, base::Point base, const WorkArea& wa);

// The window's place (the part drawn in, in screen pixels) and its smallest
// size.
struct WindowPlace {
  base::Rect client;
  base::Point min;
  bool operator==(const WindowPlace&) const = default;
};

// A window opened at `want` pixels with a smallest size of `min`: both
// limited to what the work area holds with the frame, centred in it.
WindowPlace OpenPlace(base::Point want, base::Point min, const WorkArea& wa);

// A window at `client` come onto this work area (moved to its display):
// limited as above and moved only as far as it must to lie on the area,
// its top left corner (the title bar) first.
WindowPlace KeepPlace(const base::Rect& client, base::Point min, const WorkArea& wa);

}  // namespace talvo::ui

// Screen capture: the host's displays, and RGBA pictures of one display.
//
// Displays are numbered from 0 in the order in which the system enumerates
// its monitors; a display's rectangle is in virtual-screen pixels (minimum
// inclusive, maximum exclusive). On Windows a capturer uses DXGI desktop
// duplication and falls back to a GDI screen copy; on Linux it reads the X11
// screen.
//
// NumDisplays, Bounds, Capture, Downscale and CursorPos keep no state and may
// be called from any thread. A capturer is created, used and closed by one
// thread; only its Wake may be called from others.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/image.h"

namespace talvo::capture {

// What Capturer::Frame delivers.
struct FrameResult {
  // The display's picture, rectangle at (0, 0), rows packed. It belongs to the
  // capturer and stays valid until its next Frame or Close.
  base::RGBAView picture;
  // False when the picture is the same as the last one delivered as changed.
  bool changed = false;
  // Where the picture changed since the previous Frame, when the back end
  // knows (damageKnown): rectangles in the picture's coordinates, which may
  // overlap; none for an unchanged picture. Valid until the next Frame. When
  // not known, the change may be anywhere.
  std::span<const base::Rect> damage;
  bool damageKnown = false;
};

class Capturer {
 public:
  virtual ~Capturer() = default;

  // The back end's name: "DXGI", "GDI" or "X11".
  virtual std::string Backend() const = 0;
  // Releases what the capturer holds; nothing may be called on it afterwards
  // but the destructor (which closes it as well).
  virtual void Close() = 0;
  // The display's current picture, waiting at most about `timeoutMs`
  // milliseconds for a new one. An error leaves the capturer to be closed
  // and built again.
  virtual base::Result<FrameResult> Frame(int timeoutMs) = 0;
  // Cuts the wait of a Frame short: a Frame that is waiting returns within a
  // few milliseconds with the picture as it is (changed only if it did
  // change), and when none is waiting, the next Frame returns without
  // waiting. The wakes a Frame's wait takes count as one; a Frame that a new
  // picture ended may take those that came before as well. No wake is lost:
  // one that comes once the wait is over ends the next Frame's wait. Safe
  // from any thread and never blocks; it must not overlap Close or the
  // destructor.
  virtual void Wake() = 0;
};

// The number of displays.
int NumDisplays();

// The rectangle of display `display`; the empty rectangle (0, 0)-(0, 0) for an
// index with no display.
base::Rect Bounds(int display);

// A capturer for `display` that draws the pointer into its pictures when
// `drawPointer`. Never fails: a capturer that cannot reach the display
// reports that from every Frame.
std::unique_ptr<Capturer> NewCapturer(int display, bool drawPointer);

// One copy of the display, as a new picture at (0, 0).
base::Result<base::RGBAImage> Capture(int display);

// The outcome of Downscale: either the source picture itself or a new one.
struct Downscaled {
  // The scaled picture; empty when no scaling was needed.
  base::RGBAImage image;
  // The result: a view of `image`, or the source picture itself.
  base::RGBAView view;

  bool Scaled() const { return !image.Empty(); }
};

// `src` scaled to at most `maxWidth` pixels wide, both sides made even and at
// least 2, keeping the aspect; `src` itself when `maxWidth` <= 0, `maxWidth`
// >= its width, or it has no rows. Uses base::ScaleRGBA when that is set,
// else averages boxes of source pixels. The scaled picture is written into
// `reuse` when that has the scaled size.
Downscaled Downscale(const base::RGBAView& src, int maxWidth, base::RGBAImage reuse = {});

// The pointer's position relative to the display's top-left corner, and
// whether the pointer is on that display at all ((0, 0, false) when not).
struct CursorPosition {
  int x = 0;
  int y = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};
CursorPosition CursorPos(int display);

}  // namespace talvo::capture

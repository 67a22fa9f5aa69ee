// The game loop: one resizable window, the game's Update at a fixed rate of
// ticks and its Draw once per displayed frame.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/image.h"
#include "ui/input.h"
#include "ui/surface.h"

namespace talvo::ui {

class Game {
 public:
  virtual ~Game() = default;
  // One tick. An error ends the loop: Termination() ends it normally, any
  // other error is returned by RunGame.
  virtual base::Status Update(const Input& in) = 0;
  // One frame onto the window's drawing surface.
  virtual void Draw(Surface& screen) = 0;
  // Size of the drawing surface for the window's outside size.
  virtual std::pair<int, int> Layout(int outsideW, int outsideH) = 0;
  // Fractional form; when it gives a value the loop uses it instead of Layout.
  virtual std::optional<std::pair<double, double>> LayoutF(double outsideW, double outsideH) {
    (void)outsideW;
    (void)outsideH;
    return std::nullopt;
  }
};

// The value an Update returns to end the loop without an error.
base::Error Termination();
bool IsTermination(const base::Error& e);

// The window opens at width x height, limited to what the work area of its
// display holds (frame included) and centred there, and cannot be made
// smaller than min_width x min_height (nor than the work area holds); on
// another display it keeps to that display's work area.
struct WindowOptions {
  std::string title;
  int width = 960;
  int height = 640;
  int min_width = 0;
  int min_height = 0;
  // Pixels per unit of the sizes above; 0: the scale of the monitor holding
  // the window (a window of 960 units is 1440 pixels wide at 150 %).
  double pixels_per_unit = 0;
  bool resizable = true;
  int ticks_per_second = 120;
  // Ticks per second while the window is idle: no input in the last half
  // second, no frame asked for in the last 100 ms, no key or mouse button
  // held. The loop then sleeps until an event, a frame asked for
  // (RequestRedraw), a deadline asked for (WakeAt) or its next idle tick,
  // which is where other tasks' changes that ask for nothing are seen.
  // 0: always ticks_per_second.
  int idle_ticks_per_second = 10;
  bool vsync = true;
  bool run_while_unfocused = true;
  // Frames drawn per second at most when vsync cannot be set (or is off and
  // the frame cap asks for it); 0: no cap.
  int frame_cap = 60;
  // Frames per second while nothing changes: the loop draws a frame when
  // input arrived in the last half second, when something asked for one
  // (RequestRedraw: widgets, toasts) or at this rate; 0: only then.
  int idle_fps = 0;
};

// Opens the window and runs the game until an Update returns an error or the
// window is closed (which ends the loop without an error). Runs on the
// calling thread, which must be the process's main thread.
base::Status RunGame(Game& game, const WindowOptions& opts);

// From now on the end of the display server (the X server going away) ends
// the process at once with exit code 1 and one log line, whichever task's
// connection finds it first; connections that a module keeps through such a
// loss (capture, clipboard, injection) stay the module's. Call it before any
// connection to the server is opened. Nothing to do on Windows.
void EndProcessWhenTheDisplayGoes();

// Window operations. Any thread may call them, before or during the loop;
// they take effect at the next tick.
void SetWindowTitle(const std::string& title);
// The window's icons (the system picks the size it needs).
void SetWindowIcon(std::vector<base::RGBAImage> images);
// The icon file's first image as the window's only icon; when it cannot be
// read the window keeps the default icon, silently.
void setWindowIcon();
void SetVsync(bool on);
void SetFullscreen(bool on);
bool IsFullscreen();
// Shows a hidden or minimised window again and brings it to the front.
void RestoreWindow();
// When set, minimising the window hides it instead (taskbar entry included).
void SetHideOnMinimize(bool on);
bool WindowHidden();
// Asks for a new frame even though no input came: something the frame shows
// changed (a new remote picture, a text set from another task). Any thread.
// The kit's widgets and the toasts ask by themselves when they change.
void RequestRedraw();
// Asks for a tick no later than `at` (the earliest of those asked for wins):
// a deadline of something the game shows, such as a blinking caret, that
// must not wait for the idle tick. Any thread.
void WakeAt(std::chrono::steady_clock::time_point at);
// The window's outside size; (0, 0) before it opens.
std::pair<int, int> WindowSize();
// Device scale factor of the monitor holding the window (before the window
// exists: of the primary monitor); 0 when none is known.
double DeviceScaleFactor();

// Clipboard text through the window system; empty when there is none.
std::string ClipboardText();
void SetClipboardText(const std::string& text);

// Frame statistics of the running loop (for the benchmarks and tests).
struct LoopStats {
  long long ticks = 0;
  long long frames = 0;
  double last_frame_ms = 0;  // time of the last Draw plus rendering, CPU side
  double draw_ms_total = 0;  // every frame's Draw plus rendering
  double swap_ms_total = 0;  // every frame's buffer swap (where software GL rasterises)
};
LoopStats Stats();

// Asks the loop to draw a frame and keep a copy of it (its framebuffer, RGBA,
// top row first); ReadScreen gives the last copy kept (empty before).
void CaptureNextFrame();
base::RGBAImage ReadScreen();

}  // namespace talvo::ui

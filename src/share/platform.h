// What the sharing engine needs from the machine, as small interfaces: the
// displays and their capturers, input injection with the local-input
// monitor, encoder creation and the clocks. Production fills them with the
// real capture, injection and codecs (ProductionDeps); tests with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/image.h"
#include "capture/capture.h"
#include "codec/codec.h"

namespace talvo::share {

// The capture layer's capturer (a stand-in back end in tests) and its pictures.
using Capturer = capture::Capturer;
using CapturedFrame = capture::FrameResult;

struct CursorPosition {
  int x = 0, y = 0;  // relative to the display's top-left corner
  bool visible = false;  // the pointer is on that display
  bool operator==(const CursorPosition&) const = default;
};

// The host's displays. Every operation may be called from any task.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual int NumDisplays() = 0;
  // The display's rectangle in virtual-screen pixels; empty for no such display.
  virtual base::Rect Bounds(int display) = 0;
  // A capturer for the display; never fails (a failing one fails its frames).
  virtual std::unique_ptr<Capturer> NewCapturer(int display, bool drawPointer) = 0;
  // The picture scaled to at most maxWidth; nullopt when no scaling is needed
  // (maxWidth <= 0 or not below the width, or no rows). The scaled picture is
  // written into `reuse` when it has the scaled size (the last one, given back).
  virtual std::optional<base::RGBAImage> Downscale(const base::RGBAView& pic, int maxWidth, base::RGBAImage reuse) = 0;
  virtual CursorPosition CursorPos(int display) = 0;
};

// Remote input into this machine, in virtual-screen pixels.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual base::Status MouseMoveAbs(int x, int y) = 0;
  virtual base::Status MouseButtonAt(int x, int y, int button, bool down) = 0;
  virtual base::Status Wheel(int steps) = 0;
  virtual base::Status WheelH(int steps) = 0;
  virtual base::Status Key(int vk, bool down) = 0;
  // Starts noting local input; once per process, later calls do nothing.
  virtual void StartLocalInputMonitor() = 0;
  // The last local input in nanoseconds since the Unix epoch; 0 for none.
  virtual int64_t LastLocalInputNano() = 0;
};

using EncoderFactory = std::function<base::Result<std::unique_ptr<codec::Encoder>>(
    std::string_view codec, int w, int h, int kbps, int fps, int cpuUsed, bool chroma444)>;

// TALVO_DEBUG_INPUT set to a non-empty value at the first call.
bool DebugInputEnabled();

struct Deps {
  std::shared_ptr<Screen> screen;
  std::shared_ptr<Injector> injector;
  EncoderFactory newEncoder;
  base::Clock* clock = nullptr;           // monotonic time; the system clock when null
  std::function<int64_t()> wallNanos;     // Unix time in ns; the system's when empty
  std::string dumpDir;                    // debug dumps; empty for none
  bool perf = false;                      // timing statistics
  bool debugInput = false;                // log every injected event but moves
};

// The machine's own displays, injector, codecs and clocks, with the dump
// folder and the switches from the environment.
Deps ProductionDeps();

}  // namespace talvo::share

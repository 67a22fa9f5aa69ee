// The viewer scene: the remote screen scaled to the window, the remote
// cursor, the floating toolbar and the metrics and hint lines, plus the
// viewer's quality choice and its input capture.
//
// Other tasks feed the scene only through the setters, which take `mu_` for
// their whole duration and call nothing. `Update` and `Draw` run on the game
// loop; they hold `mu_` only to copy or change fields, never while calling a
// callback, drawing or uploading.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/image.h"
#include "base/thread_rules.h"
#include "control/msg.h"
#include "input/event.h"
#include "keymap/keymap.h"

namespace talvo::app::viewer {

// One of the viewer's quality choices.
struct QualityChoice {
  const char* name;
  int cap;  // -2 fit to window, 0 automatic, -1 high, else a maximum width
};
inline constexpr std::array<QualityChoice, 6> qualityCaps{{
    {"Ajustar", -2}, {"Auto", 0}, {"Alta", -1}, {"1920", 1920}, {"Media", 1280}, {"Baja", 854}}};

// The first choice with that cap; 0 (fit to window) when none has it.
int qualityIndexOf(int cap);

struct Transform {
  double scale = 1;
  double offX = 0;
  double offY = 0;
};

// The picture's scale and offset in a view: fitted, times `zoom`, snapped to
// 1:1 when that changes the longer side by at most 4 pixels, and moved by the
// pan; native-size pictures land on whole pixels.
Transform fitTransform(int viewW, int viewH, int frameW, int frameH, double zoom, double panX, double panY);

// The width that fits the view: the view width, or less when the frame at the
// view's height is narrower; rounded to a multiple of 8 (halves up), at least
// 8; 0 while the view size is unknown. A frame size of 0 means none yet.
int fitWidthFor(int viewW, int viewH, int texW, int texH);

// The toolbar's icons; the drawing side turns them into images.
enum class ToolIcon { None, Quality, Eye, Screenshot, Fullscreen, Presentation, Star, Close };

struct IRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Left and top edges inside, right and bottom outside.
  bool Contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  bool operator==(const IRect&) const = default;
};

class ViewerScene;

// One built toolbar button.
struct toolbarBtn {
  IRect rect;
  std::function<void()> action;
  bool ViewerScene::*toggle = nullptr;  // the scene flag the button lights up with
  ToolIcon icon = ToolIcon::None;
  bool isDisplay = false;
  int dispIdx = 0;
  bool quality = false;
};

// Mouse buttons as the window layer numbers them.
enum Button { kLeft = 0, kRight = 1, kMiddle = 2, kBack = 3, kForward = 4, kButtons = 5 };

// What the window layer saw during one tick.
struct TickInput {
  bool focused = true;
  int mouseX = 0, mouseY = 0;  // pointer in surface pixels
  std::array<bool, kButtons> pressed{};
  std::array<bool, kButtons> released{};
  std::array<bool, kButtons> down{};  // held at the end of the tick
  double wheelX = 0, wheelY = 0;  // this tick's offsets, up and right positive
  // Keys that went down or up during this tick, in the order they did: a
  // dead key typed twice within a tick must reach the host as typed.
  struct KeyChange {
    keymap::Key key;
    bool down;
    bool operator==(const KeyChange&) const = default;
  };
  std::vector<KeyChange> keys;
  // Ticks the key has been held, counting the tick of its press as 1; 0 when up.
  std::map<keymap::Key, int> heldTicks;

  bool KeyPressed(keymap::Key k) const;
  bool AnyKeyPressed() const;
};

// Turns the window layer's events into one TickInput per tick, counting how
// long each key has been held.
class InputTracker {
 public:
  void KeyDown(keymap::Key k, bool repeat);
  void KeyUp(keymap::Key k);
  void ButtonDown(int b);
  void ButtonUp(int b);
  void Wheel(double dx, double dy);
  void Motion(int x, int y);
  void Focus(bool focused);
  // The input of the tick that ends now; the events are consumed.
  TickInput Take();
  // Keys and buttons seen in this tick, whatever the screen.
  bool AnyKeyPressed() const {
    return std::any_of(keys_.begin(), keys_.end(), [](const TickInput::KeyChange& c) { return c.down; });
  }
  bool Held(int b) const { return b >= 0 && b < kButtons && down_[b]; }
  int X() const { return x_; }
  int Y() const { return y_; }

 private:
  bool focused_ = true;
  int x_ = 0, y_ = 0;
  std::array<bool, kButtons> down_{};
  std::array<bool, kButtons> pressed_{}, released_{};
  double wx_ = 0, wy_ = 0;
  std::vector<TickInput::KeyChange> keys_;
  std::map<keymap::Key, int> held_;
  std::vector<keymap::Key> upPending_;  // released keys still counted in this tick
};

class ViewerScene {
 public:
  static constexpr std::chrono::milliseconds kFitDebounce{500};
  static constexpr int kRepeatAfter = 60;  // ticks
  static constexpr int kRepeatEvery = 4;

  explicit ViewerScene(base::Clock* clock = nullptr);

  // Setters and queries; each takes the scene's lock and calls out to nothing.
  void setFrame(base::RGBAImage img);
  // A picture of w x h that the scene is done with (a replaced pending frame,
  // an uploaded one), for the decode task to convert the next frame into; an
  // empty picture when none of that size is spare.
  base::RGBAImage spareFrame(int w, int h);
  // Gives an uploaded picture back for spareFrame.
  void recycle(base::RGBAImage img);
  int64_t framesCount();
  void setView(int w, int h);
  void setPath(const std::string& text);
  void setXfer(const std::string& text);
  void setCursor(int x, int y, bool visible);
  void setCursorShape(const std::string& shape);
  void setDisplays(std::vector<control::DisplayInfo> list, int current);
  void setMetrics(const control::MetricsInfo& m);
  void setQualityIdx(int idx);
  void setFavorite(bool on);
  int fitWidth();
  // Starts a new session with `peer`.
  void reset(const std::string& peer);

  // Game loop: one tick of input; always succeeds.
  base::Status Update(const TickInput& in);
  void cycleQuality();
  void syncFitCap();
  // Surface width and display count of the toolbar to build or keep.
  void buildToolbar(int sw, int n);
  void freeToolbar();
  // The size rule of the widgets (ui::sc): the base size through the UI scale.
  int sc(int base) const;

  // Callbacks, filled at start-up; an empty one does nothing.
  std::function<void(const input::Event&)> onInput;
  std::function<void()> onBack;
  std::function<void(int)> onSelectDisplay;
  std::function<void(int)> onQuality;
  std::function<void()> onViewOnly;
  std::function<void()> onScreenshot;
  std::function<void()> onPresentation;
  std::function<void()> onToggleFavorite;
  std::function<void()> toggleFullscreen;  // the window layer's switch

  // Inverts presentation mode (the default onPresentation).
  void togglePresentation();

  // A copy of what one frame shows, taken under the lock by Draw.
  struct Snapshot {
    std::optional<base::RGBAImage> pending;
    std::string peerName, pathSuffix, xfer;
    int nDisplays = 0, curDisplay = 0;
    int curX = 0, curY = 0;
    bool curVisible = false;
    std::string curShape;
    int qualityIdx = 0;
    double zoom = 1, panX = 0, panY = 0;
    bool presentation = false, viewOnly = false, isFavorite = false;
    control::MetricsInfo metrics;
    uint64_t resets = 0;  // sessions started so far
  };
  // Takes the pending frame (clearing it) and copies the rest.
  Snapshot takeSnapshot();
  // Records the size of the texture now on the GPU (0 x 0 for none).
  void setTexSize(int w, int h);
  const std::vector<toolbarBtn>& toolbar() const { return toolbar_; }
  const IRect& toolbarRect() const { return toolbarRect_; }
  // Bumped by every toolbar build, so the drawing side remakes its icons.
  uint64_t toolbarGeneration() const { return toolbarGen_; }

  // The metrics line and the key hints at the bottom.
  static std::string metricsLine(const Snapshot& s);
  static constexpr const char* kHints =
      "F7 favorito · F8 volver · F9 calidad · F10 menú · F11 fullscreen · F12 captura · Rueda+Ctrl zoom · Botón medio pan";
  // The status text shown before the first frame.
  static std::string statusText(const std::string& peer);

  // For tests and the drawing side.
  bool flag(bool ViewerScene::*f);
  // Sets the view-only flag that the eye button shows and that drops input.
  void setViewOnly(bool on);
  std::map<keymap::Key, int> heldVKs() const { return heldVKs_; }
  double panX() const { return panX_; }
  double panY() const { return panY_; }
  int qualityIdx();

 private:
  friend class SceneTestPeer;
  void emit(input::Event e);
  void releaseHeldKeys();
  void invert(bool ViewerScene::*f);
  int fitWidthLocked() const;

  base::Clock& clock_;

  base::Mutex mu_;
  std::optional<base::RGBAImage> pending_;
  std::vector<base::RGBAImage> spare_;  // at most kSpares pictures done with, for spareFrame
  static constexpr size_t kSpares = 2;
  int64_t frames_ = 0;
  uint64_t resets_ = 0;
  int texW_ = 0, texH_ = 0;
  int viewW_ = 0, viewH_ = 0;
  int lastX_ = 0, lastY_ = 0;
  int lastNX_ = 0, lastNY_ = 0;
  double wheelAcc_ = 0, wheelAccX_ = 0;
  std::map<keymap::Key, int> heldVKs_;
  std::string peerName_, pathSuffix_, xfer_;
  std::vector<control::DisplayInfo> displays_;
  int curDisplay_ = 0;
  int curX_ = 0, curY_ = 0;
  bool curVisible_ = false;
  std::string curShape_;
  int qualityIdx_ = 0;
  int fitPending_ = 0;
  int fitSent_ = 0;
  base::Clock::TimePoint fitSince_{};
  double zoom_ = 1;
  double panX_ = 0, panY_ = 0;
  bool dragging_ = false;
  int dragX_ = 0, dragY_ = 0;

 public:
  // Flags that toolbar buttons light up with (guarded by the lock).
  bool presentation = false;
  bool viewOnly = false;
  bool isFavorite = false;

 private:
  control::MetricsInfo metrics_;
  std::vector<toolbarBtn> toolbar_;
  IRect toolbarRect_;
  int toolbarSW_ = -1, toolbarNDisp_ = -1;
  uint64_t toolbarGen_ = 0;
};

}  // namespace talvo::app::viewer

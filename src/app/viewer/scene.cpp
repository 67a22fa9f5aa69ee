/*
 * Holds what the viewer shows and turns each tick of local input into events for the remote side.
 * Setters store frames, metrics and display lists under mu_, and takeSnapshot hands them to the
 * drawing side in one go under the same lock. Update works through a tick in stages, namely
 * shortcuts, toolbar, panning, pointer, wheel and keys, and several of them can end it early.
 * Callbacks run with mu_ released, so they may call back into the scene. The toolbar is kept
 * outside that lock.
 */
#include "app/viewer/scene.h"

#include <SDL2/SDL_scancode.h>

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "ui/game.h"
#include "ui/theme.h"

namespace talvo::app::viewer {

// A cap that is not in the table gives index 0, the same as the first entry.
int qualityIndexOf(int cap) {
  for (size_t i = 0; i < qualityCaps.size(); ++i)
    if (qualityCaps[i].cap == cap) return static_cast<int>(i);
  return 0;
}

// Gives the scale and offsets for view = frame * scale + offset. The smaller of the two ratios is
// taken, so at zoom 1 the whole frame fits and the spare room is split evenly on both sides.
Transform fitTransform(int viewW, int viewH, int frameW, int frameH, double zoom, double panX, double panY) {
  // A scale of 1 keeps callers that divide by it away from zero.
  if (frameW <= 0 || frameH <= 0) return {1, panX, panY};
  const double fit = std::min(static_cast<double>(viewW) / frameW, static_cast<double>(viewH) / frameH);
  double scale = zoom * fit;
  // Snaps to native size when the longer side would change by at most 4 pixels. A 1920-wide frame
  // in a 1917-wide view differs by 3, so it is shown unscaled with its edges slightly cut.
  if (std::abs(scale - 1) * std::max(frameW, frameH) <= 4) scale = 1;
  Transform t{scale, panX + (viewW - frameW * scale) / 2, panY + (viewH - frameH * scale) / 2};
  if (scale == 1) {
    // Half pixels would blur a native-size picture. std::round goes away from zero, so 1.5 becomes
    // 2 and -1.5 becomes -2.
    t.offX = std::round(t.offX);
    t.offY = std::round(t.offY);
  }
  return t;
}

// The width the picture takes up in the view, rounded to the nearest multiple of 8 and never below
// 8. A 1366 x 768 view with a 1920 x 1080 texture gives 1365, then 1368, so the result can
// slightly exceed the view. Without a texture the view's width alone counts; without a view the
// result is 0.
int fitWidthFor(int viewW, int viewH, int texW, int texH) {
  if (viewW <= 0 || viewH <= 0) return 0;
  int64_t w = viewW;
  // The product is taken in 64 bits so that large sizes cannot overflow int.
  if (texW > 0 && texH > 0) w = std::min<int64_t>(w, static_cast<int64_t>(viewH) * texW / texH);
  if (w < 8) return 8;
  return static_cast<int>((w + 4) & ~int64_t{7});
}

bool TickInput::KeyPressed(keymap::Key k) const {
  return std::any_of(keys.begin(), keys.end(), [k](const KeyChange& c) { return c.down && c.key == k; });
}

bool TickInput::AnyKeyPressed() const {
  return std::any_of(keys.begin(), keys.end(), [](const KeyChange& c) { return c.down; });
}

void InputTracker::KeyDown(keymap::Key k, bool repeat) {
  // Update makes its own repeats from the held tick counts, so the system's are dropped.
  if (repeat) return;
  // Pressed again in the tick that let it go: a press of its own.
  const auto up = std::find(upPending_.begin(), upPending_.end(), k);
  if (up != upPending_.end()) {
    // The key stays held with its count restarted, and the tick still lists the release followed
    // by the new press.
    upPending_.erase(up);
  } else if (held_.contains(k)) {
    return;
  }
  held_[k] = 0;
  keys_.push_back({k, true});
}

// Only queues the release: the key stays in held_ until Take, so a tap within one tick yields both
// changes. A release without a known press is ignored.
void InputTracker::KeyUp(keymap::Key k) {
  if (!held_.contains(k)) return;
  keys_.push_back({k, false});
  upPending_.push_back(k);
}

void InputTracker::ButtonDown(int b) {
  if (b < 0 || b >= kButtons) return;
  down_[b] = true;
  // Stays set even if the button goes up again before Take, so a fast click is not lost.
  pressed_[b] = true;
}

void InputTracker::ButtonUp(int b) {
  if (b < 0 || b >= kButtons) return;
  down_[b] = false;
  released_[b] = true;
}

void InputTracker::Wheel(double dx, double dy) {
  wx_ += dx;
  wy_ += dy;
}

void InputTracker::Motion(int x, int y) {
  x_ = x;
  y_ = y;
}

void InputTracker::Focus(bool focused) { focused_ = focused; }

TickInput InputTracker::Take() {
  TickInput in;
  in.focused = focused_;
  in.mouseX = x_;
  in.mouseY = y_;
  in.pressed = pressed_;
  in.released = released_;
  in.down = down_;
  in.wheelX = wx_;
  in.wheelY = wy_;
  in.keys = std::move(keys_);
  // Counted before it is stored, so a key reads 1 in its first tick. Keys released in this tick
  // are removed just below and do not appear as held.
  for (auto& [k, n] : held_) in.heldTicks[k] = ++n;
  for (auto k : upPending_) {
    held_.erase(k);
    in.heldTicks.erase(k);
  }
  upPending_.clear();
  keys_.clear();
  // Edges and wheel travel belong to one tick and start afresh; position, focus and held buttons
  // carry on.
  pressed_ = {};
  released_ = {};
  wx_ = wy_ = 0;
  return in;
}

ViewerScene::ViewerScene(base::Clock* clock) : clock_(clock ? *clock : base::SystemClock()) {
  spare_.reserve(kSpares);
  // A default that can be replaced; the toolbar button goes through this callback, not straight to
  // togglePresentation.
  onPresentation = [this] { togglePresentation(); };
}

int ViewerScene::sc(int base) const { return ui::sc(base); }

// What the scene shows comes from the session's tasks; the window draws only
// when asked while nobody touches it, so every change asks for the next frame
// and a setter that changes nothing asks for none (the game loop hands some of
// them the same value every tick).
void ViewerScene::setFrame(base::RGBAImage img) {
  {
    std::lock_guard lock(mu_);
    // A frame that was never drawn gives its buffer to the spares, up to kSpares of them. It still
    // counts in frames_.
    if (pending_ && spare_.size() < kSpares) spare_.push_back(std::move(*pending_));
    pending_ = std::move(img);
    ++frames_;
  }
  ui::RequestRedraw();
}

// The pictures go round between the decode task, the pending slot and the
// upload, so a steady stream allocates none.
base::RGBAImage ViewerScene::spareFrame(int w, int h) {
  // Declared before the lock, so the last buffer left in stale is freed after mu_ is released.
  base::RGBAImage img, stale;
  std::lock_guard lock(mu_);
  // Takes from the back until a size matches and discards the misfits on the way, which clears out
  // buffers of an earlier frame size. If none fits, the result is an empty image.
  while (!spare_.empty()) {
    base::RGBAImage& last = spare_.back();
    const bool fits = last.Bounds() == base::Rect::Sized(w, h);
    (fits ? img : stale) = std::move(last);
    spare_.pop_back();
    if (fits) break;
  }
  return img;
}

void ViewerScene::recycle(base::RGBAImage img) {
  if (img.Empty()) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpares) spare_.push_back(std::move(img));
}

int64_t ViewerScene::framesCount() {
  std::lock_guard lock(mu_);
  return frames_;
}

void ViewerScene::setView(int w, int h) {
  std::lock_guard lock(mu_);
  viewW_ = w;
  viewH_ = h;
}

void ViewerScene::setPath(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (pathSuffix_ == text) return;
    pathSuffix_ = text;
  }
  ui::RequestRedraw();
}

void ViewerScene::setXfer(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (xfer_ == text) return;
    xfer_ = text;
  }
  ui::RequestRedraw();
}

void ViewerScene::setCursor(int x, int y, bool visible) {
  {
    std::lock_guard lock(mu_);
    if (curX_ == x && curY_ == y && curVisible_ == visible) return;
    curX_ = x;
    curY_ = y;
    curVisible_ = visible;
  }
  ui::RequestRedraw();
}

void ViewerScene::setCursorShape(const std::string& shape) {
  {
    std::lock_guard lock(mu_);
    if (curShape_ == shape) return;
    curShape_ = shape;
  }
  ui::RequestRedraw();
}

void ViewerScene::setDisplays(std::vector<control::DisplayInfo> list, int current) {
  {
    std::lock_guard lock(mu_);
    if (displays_ == list && curDisplay_ == current) return;
    displays_ = std::move(list);
    curDisplay_ = current;
  }
  ui::RequestRedraw();
}

void ViewerScene::setMetrics(const control::MetricsInfo& m) {
  {
    std::lock_guard lock(mu_);
    if (metrics_ == m) return;
    metrics_ = m;
  }
  ui::RequestRedraw();
}

// The value has to be an index into qualityCaps, since syncFitCap and metricsLine use it directly
// as a subscript.
void ViewerScene::setQualityIdx(int idx) {
  std::lock_guard lock(mu_);
  qualityIdx_ = idx;
}

int ViewerScene::qualityIdx() {
  std::lock_guard lock(mu_);
  return qualityIdx_;
}

void ViewerScene::setFavorite(bool on) {
  std::lock_guard lock(mu_);
  isFavorite = on;
}

bool ViewerScene::flag(bool ViewerScene::*f) {
  std::lock_guard lock(mu_);
  return this->*f;
}

void ViewerScene::setViewOnly(bool on) {
  std::lock_guard lock(mu_);
  viewOnly = on;
}

// For callers that already hold mu_, so that view and texture sizes are read as one consistent
// set.
int ViewerScene::fitWidthLocked() const { return fitWidthFor(viewW_, viewH_, texW_, texH_); }

int ViewerScene::fitWidth() {
  std::lock_guard lock(mu_);
  return fitWidthLocked();
}

void ViewerScene::setTexSize(int w, int h) {
  std::lock_guard lock(mu_);
  texW_ = w;
  texH_ = h;
}

// Returns the per-session state to its start. The view size, the quality index and isFavorite
// carry over, and held keys are forgotten without sending releases.
void ViewerScene::reset(const std::string& peer) {
  std::lock_guard lock(mu_);
  pending_.reset();
  frames_ = 0;
  // The drawer compares this counter with its own and drops the old session's textures when they
  // differ.
  ++resets_;
  texW_ = texH_ = 0;
  fitPending_ = fitSent_ = 0;
  fitSince_ = {};
  lastX_ = lastY_ = lastNX_ = lastNY_ = 0;
  wheelAcc_ = wheelAccX_ = 0;
  heldVKs_.clear();
  peerName_ = peer;
  pathSuffix_.clear();
  displays_.clear();
  curDisplay_ = 0;
  curVisible_ = false;
  curShape_.clear();
  zoom_ = 1;
  panX_ = panY_ = 0;
  presentation = false;
  viewOnly = false;
  metrics_ = {};
}

void ViewerScene::togglePresentation() { invert(&ViewerScene::presentation); }

void ViewerScene::invert(bool ViewerScene::*f) {
  std::lock_guard lock(mu_);
  this->*f = !(this->*f);
}

void ViewerScene::cycleQuality() {
  if (!onQuality) return;
  int cap;
  {
    std::lock_guard lock(mu_);
    qualityIdx_ = (qualityIdx_ + 1) % static_cast<int>(qualityCaps.size());
    cap = qualityCaps[qualityIdx_].cap;
    if (cap == -2) {
      // The current width is recorded as already sent, so after this call syncFitCap reports only
      // a later change of width.
      fitSent_ = fitWidthLocked();
      fitPending_ = 0;
      fitSince_ = {};
    }
  }
  onQuality(cap);
}

// Reports the fit width once it has held still for kFitDebounce. Going from 1280 to 1368 starts
// the wait, a further change restarts it, and a return to the width last sent sends nothing.
void ViewerScene::syncFitCap() {
  if (!onQuality) return;
  int send = 0;
  {
    std::lock_guard lock(mu_);
    if (qualityCaps[qualityIdx_].cap != -2) {
      fitPending_ = 0;
      fitSince_ = {};
      return;
    }
    const int w = fitWidthLocked();
    if (w <= 0) return;
    const auto now = clock_.Now();
    if (w != fitPending_) {
      fitPending_ = w;
      fitSince_ = now;
    } else if (w != fitSent_ && fitSince_ != base::Clock::TimePoint{} && now - fitSince_ >= kFitDebounce) {
      fitSent_ = w;
      // Clearing the start time closes this wait; the next report needs another change of width
      // first.
      fitSince_ = {};
      send = w;
    }
  }
  if (send > 0) onQuality(send);
}

void ViewerScene::buildToolbar(int sw, int n) {
  if (!toolbar_.empty() && sw == toolbarSW_ && n == toolbarNDisp_) return;
  freeToolbar();
  toolbarSW_ = sw;
  // Holds the count as requested, before the clamp below, so that the next call with the same
  // arguments is recognised as unchanged.
  toolbarNDisp_ = n;
  std::vector<toolbarBtn> items;
  // Quality, view-only, screenshot, fullscreen, presentation, favourite, close.
  constexpr int kFixedButtons = 7;
  const int b = sc(32), g = sc(4);
  if (n > 1) {
    // A host may announce any number of displays: only as many buttons as
    // leave the whole bar, its margins included, inside the surface.
    const int fit = (sw - 2 * sc(8) + g) / (b + g) - kFixedButtons;
    // With sc leaving sizes as they are, a 640-wide surface has room for (640 - 16 + 4) / 36 = 17
    // buttons, so 10 for displays. On a narrow surface fit goes negative and no display button
    // remains.
    n = std::clamp(fit, 0, n);
    for (int i = 0; i < n; ++i) {
      toolbarBtn b;
      b.isDisplay = true;
      b.dispIdx = i;
      // The callback is looked up at click time, so it can be set or replaced after the bar was
      // built.
      b.action = [this, i] {
        if (onSelectDisplay) onSelectDisplay(i);
      };
      items.push_back(std::move(b));
    }
  }
  auto add = [&](ToolIcon icon, std::function<void()> action, bool ViewerScene::*toggle = nullptr,
                 bool quality = false) {
    toolbarBtn b;
    b.icon = icon;
    b.action = std::move(action);
    b.toggle = toggle;
    b.quality = quality;
    items.push_back(std::move(b));
  };
  add(ToolIcon::Quality, [this] { cycleQuality(); }, nullptr, true);
  add(ToolIcon::Eye,
      [this] {
        // The host keeps what is held down for as long as the session lives:
        // the keys held now go up before view-only stops their releases.
        if (!flag(&ViewerScene::viewOnly)) releaseHeldKeys();
        // Flipped before the callback, which therefore already sees the new state.
        invert(&ViewerScene::viewOnly);
        if (onViewOnly) onViewOnly();
      },
      &ViewerScene::viewOnly);
  add(ToolIcon::Screenshot, [this] {
    if (onScreenshot) onScreenshot();
  });
  add(ToolIcon::Fullscreen, [this] {
    if (toggleFullscreen) toggleFullscreen();
  });
  add(ToolIcon::Presentation,
      [this] {
        if (onPresentation) onPresentation();
      },
      &ViewerScene::presentation);
  add(ToolIcon::Star,
      [this] {
        invert(&ViewerScene::isFavorite);
        if (onToggleFavorite) onToggleFavorite();
      },
      &ViewerScene::isFavorite);
  add(ToolIcon::Close, [this] {
    if (onBack) onBack();
  });

  const int count = static_cast<int>(items.size());
  // Seven unscaled buttons take 7 * 32 + 6 * 4 = 248, so on a 320-wide surface they start at 36
  // and the background spans 28 to 292.
  const int W = b * count + g * (count - 1);
  const int x0 = (sw - W) / 2;
  const int y = sc(8);
  toolbarRect_ = {x0 - sc(8), y - sc(4), x0 + W + sc(8), y + b + sc(8)};
  for (int k = 0; k < count; ++k) {
    const int x = x0 + k * (b + g);
    items[k].rect = {x, y, x + b, y + b};
  }
  toolbar_ = std::move(items);
  // Tells the drawer that its icon images no longer match the buttons.
  ++toolbarGen_;
}

void ViewerScene::freeToolbar() {
  toolbar_.clear();
  toolbarRect_ = {};
}

// Copies the state but moves the frame out, so each frame is delivered once and the caller has to
// upload it or lose it.
ViewerScene::Snapshot ViewerScene::takeSnapshot() {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.pending = std::move(pending_);
  // A moved-from optional still counts as holding a value; without this the next snapshot would
  // seem to bring a frame.
  pending_.reset();
  s.peerName = peerName_;
  s.pathSuffix = pathSuffix_;
  s.xfer = xfer_;
  s.nDisplays = static_cast<int>(displays_.size());
  s.curDisplay = curDisplay_;
  s.curX = curX_;
  s.curY = curY_;
  s.curVisible = curVisible_;
  s.curShape = curShape_;
  s.qualityIdx = qualityIdx_;
  s.zoom = zoom_;
  s.panX = panX_;
  s.panY = panY_;
  s.presentation = presentation;
  s.viewOnly = viewOnly;
  s.isFavorite = isFavorite;
  s.metrics = metrics_;
  s.resets = resets_;
  return s;
}

std::string ViewerScene::metricsLine(const Snapshot& s) {
  std::string line = base::Sprintf("%s%s  ·  %s", s.peerName, s.pathSuffix, qualityCaps[s.qualityIdx].name);
  if (s.metrics.width > 0) {
    line += base::Sprintf("  ·  %dx%d  ·  %d fps  ·  %d kbps", s.metrics.width, s.metrics.height, s.metrics.fps,
                          s.metrics.bitrate);
  }
  if (s.metrics.rtt > 0) line += base::Sprintf("  ·  %.0f ms", s.metrics.rtt);
  if (s.viewOnly) line += "  ·  SOLO VISUALIZACIÓN";
  if (!s.xfer.empty()) line += "  ·  " + s.xfer;
  return line;
}

std::string ViewerScene::statusText(const std::string& peer) {
  return "Conectando con " + peer + "…  (F8 para volver)";
}

void ViewerScene::emit(input::Event e) {
  if (onInput) onInput(e);
}

// Takes the whole map under the lock and sends after releasing it, so onInput can call into the
// scene. A second call finds nothing to release.
void ViewerScene::releaseHeldKeys() {
  std::map<keymap::Key, int> held;
  {
    std::lock_guard lock(mu_);
    held.swap(heldVKs_);
  }
  for (auto& [k, vk] : held) emit({.t = input::kKeyUp, .k = vk});
}

base::Status ViewerScene::Update(const TickInput& in) {
  syncFitCap();
  // Handled before the focus and onInput checks, so leaving works even while nothing can be sent.
  if (in.KeyPressed(SDL_SCANCODE_F8)) {
    if (onBack) onBack();
    return {};
  }
  if (!onInput) return {};
  // Releases made while another window has the focus may not arrive here, so held keys go up now.
  if (!in.focused) {
    releaseHeldKeys();
    return {};
  }
  if (in.KeyPressed(SDL_SCANCODE_F11) && toggleFullscreen) toggleFullscreen();
  if (in.KeyPressed(SDL_SCANCODE_F9)) cycleQuality();
  if (in.KeyPressed(SDL_SCANCODE_F10)) {
    // Code 17 goes down first and up last, so that 27 is pressed and released while it is held.
    emit({.t = input::kKeyDown, .k = 17});
    emit({.t = input::kKeyDown, .k = 27});
    emit({.t = input::kKeyUp, .k = 27});
    emit({.t = input::kKeyUp, .k = 17});
  }
  if (in.KeyPressed(SDL_SCANCODE_F7)) {
    invert(&ViewerScene::isFavorite);
    if (onToggleFavorite) onToggleFavorite();
  }
  if (in.KeyPressed(SDL_SCANCODE_F12) && onScreenshot) onScreenshot();

  int fw, fh, vw, vh;
  double zoom;
  {
    std::lock_guard lock(mu_);
    fw = texW_;
    fh = texH_;
    vw = viewW_;
    vh = viewH_;
    zoom = zoom_;
  }
  const int px = in.mouseX, py = in.mouseY;

  for (const auto& b : toolbar_) {
    if (!b.rect.Contains(px, py)) continue;
    if (in.pressed[kLeft] && b.action) {
      auto action = b.action;  // an action may rebuild the toolbar
      action();
    }
    // Hovering over a button ends the tick even without a click, so the remote pointer does not
    // move underneath the bar.
    return {};
  }

  if (in.pressed[kMiddle]) {
    dragging_ = true;
    dragX_ = px;
    dragY_ = py;
  }
  // Cleared before the pan below, so the tick of the release no longer moves the picture and goes
  // on to the normal handling.
  if (in.released[kMiddle]) dragging_ = false;
  if (dragging_) {
    // Moves by the distance since the previous tick, which is why the drag point is updated each
    // time.
    panX_ += px - dragX_;
    panY_ += py - dragY_;
    dragX_ = px;
    dragY_ = py;
    return {};
  }

  if (fw <= 0 || fh <= 0 || vw <= 0 || vh <= 0) return {};

  const Transform t = fitTransform(vw, vh, fw, fh, zoom, panX_, panY_);
  // Inverts the drawn placement: at scale 2 with offsets 0 and 1.5, the pointer at (160, 121)
  // falls on (80, 59.75), which is frame pixel (80, 59).
  const double fx = (px - t.offX) / t.scale, fy = (py - t.offY) / t.scale;
  // The clamp turns a pointer in the margins into the nearest edge pixel.
  const int x = std::clamp(static_cast<int>(std::trunc(fx)), 0, fw - 1);
  const int y = std::clamp(static_cast<int>(std::trunc(fy)), 0, fh - 1);
  // The position across the frame on a scale of 0 to 65535, rounded: 80 of 160 gives 32768.
  // Clamping before the cast keeps far-off values within int.
  const int nx = static_cast<int>(std::clamp(std::trunc(fx / fw * 65535 + 0.5), 0.0, 65535.0));
  const int ny = static_cast<int>(std::clamp(std::trunc(fy / fh * 65535 + 0.5), 0.0, 65535.0));

  // Placed after the toolbar and the panning, so both still work in view-only mode while nothing
  // below is sent.
  if (flag(&ViewerScene::viewOnly)) return {};

  if (nx != lastNX_ || ny != lastNY_) {
    emit({.t = input::kMouseMove, .x = x, .y = y, .nx = nx, .ny = ny});
    lastNX_ = nx;
    lastNY_ = ny;
    lastX_ = x;
    lastY_ = y;
  }

  struct Fwd {
    Button button;
    int code;
  };
  // The middle button is absent because it pans the local view. A press goes out before a release,
  // so a click within one tick arrives in order.
  for (const Fwd f : {Fwd{kLeft, 0}, Fwd{kRight, 1}, Fwd{kBack, 3}, Fwd{kForward, 4}}) {
    if (in.pressed[f.button]) emit({.t = input::kMouseDown, .x = x, .y = y, .b = f.code, .nx = nx, .ny = ny});
    if (in.released[f.button]) emit({.t = input::kMouseUp, .x = x, .y = y, .b = f.code, .nx = nx, .ny = ny});
  }

  // Fractions add up across ticks: three turns of 0.4 make 1.2, which sends one step and keeps
  // 0.2. Truncation treats both directions alike.
  wheelAcc_ += in.wheelY;
  wheelAccX_ += in.wheelX;
  const int stepsY = static_cast<int>(std::trunc(wheelAcc_));
  const int stepsX = static_cast<int>(std::trunc(wheelAccX_));
  if (stepsY != 0 || stepsX != 0) {
    wheelAcc_ -= stepsY;
    wheelAccX_ -= stepsX;
    emit({.t = input::kWheel, .w = stepsY, .h = stepsX});
  }

  for (const auto& [k, down] : in.keys) {
    if (keymap::reservedKey(k)) continue;
    const int vk = keymap::vkForKey(k);
    if (down) {
      // A key without a code is neither sent nor recorded, so it cannot repeat or need a release
      // later.
      if (vk == 0) continue;
      heldVKs_[k] = vk;
      emit({.t = input::kKeyDown, .k = vk});
    } else {
      heldVKs_.erase(k);
      if (vk) emit({.t = input::kKeyUp, .k = vk});
    }
  }
  // Repeats only keys whose press was sent: once n reaches kRepeatAfter, another key-down goes out
  // at each multiple of kRepeatEvery, with no key-up in between.
  for (const auto& [k, vk] : heldVKs_) {
    if (!keymap::repeatableVK(vk)) continue;
    auto it = in.heldTicks.find(k);
    const int n = it == in.heldTicks.end() ? 0 : it->second;
    if (n >= kRepeatAfter && n % kRepeatEvery == 0) emit({.t = input::kKeyDown, .k = vk});
  }
  return {};
}

}  // namespace talvo::app::viewer

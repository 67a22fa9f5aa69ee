#include <SDL.h>
#include <imgui.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "ui/appicon.h"
#include "ui/fit.h"
#include "ui/game.h"
#include "ui/render_gl.h"
#include "ui/gpu_internal.h"
#include "ui/scale_internal.h"
#include "ui/widget.h"

#include "ui/gl_internal.h"

namespace talvo::ui {

namespace {

const char kTermination[] = "\x01termination";

using Clock = std::chrono::steady_clock;
constexpr Clock::rep kNoWake = std::numeric_limits<Clock::rep>::max();

// Window operations asked for by any thread, applied by the loop.
struct Pending {
  std::mutex mu;
  std::optional<std::string> title;
  std::optional<std::vector<base::RGBAImage>> icons;
  std::optional<bool> vsync;
  std::optional<bool> fullscreen;
  bool restore = false;
  std::atomic<bool> hide_on_minimize{false};
  std::atomic<bool> fullscreen_now{false};
  std::atomic<bool> hidden{false};
  std::atomic<bool> redraw{true};
  std::atomic<int> win_w{0};
  std::atomic<int> win_h{0};
  std::atomic<SDL_Window*> window{nullptr};
  std::atomic<uint32_t> wake_event{0};
  // WakeAt's earliest deadline, in steady-clock ticks; kNoWake when none.
  std::atomic<Clock::rep> wake_at{kNoWake};
  std::atomic<std::thread::id> loop_thread{};
  std::mutex stats_mu;
  LoopStats stats;
  std::atomic<bool> capture{false};
  base::RGBAImage last_screen;
};

Pending& pending() {
  static Pending p;
  return p;
}

void wake() {
  Pending& p = pending();
  uint32_t ev = p.wake_event.load();
  if (!ev || !p.window.load()) return;
  SDL_Event e{};
  e.type = ev;
  SDL_PushEvent(&e);
}

Key keyOf(SDL_Scancode s) {
  if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z) return static_cast<Key>(static_cast<int>(Key::A) + (s - SDL_SCANCODE_A));
  if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9)
    return static_cast<Key>(static_cast<int>(Key::Digit1) + (s - SDL_SCANCODE_1));
  if (s >= SDL_SCANCODE_F1 && s <= SDL_SCANCODE_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (s - SDL_SCANCODE_F1));
  if (s >= SDL_SCANCODE_F13 && s <= SDL_SCANCODE_F24)
    return static_cast<Key>(static_cast<int>(Key::F13) + (s - SDL_SCANCODE_F13));
  if (s >= SDL_SCANCODE_KP_1 && s <= SDL_SCANCODE_KP_9)
    return static_cast<Key>(static_cast<int>(Key::Numpad1) + (s - SDL_SCANCODE_KP_1));
  switch (s) {
    case SDL_SCANCODE_0: return Key::Digit0;
    case SDL_SCANCODE_KP_0: return Key::Numpad0;
    case SDL_SCANCODE_LEFT: return Key::ArrowLeft;
    case SDL_SCANCODE_UP: return Key::ArrowUp;
    case SDL_SCANCODE_RIGHT: return Key::ArrowRight;
    case SDL_SCANCODE_DOWN: return Key::ArrowDown;
    case SDL_SCANCODE_HOME: return Key::Home;
    case SDL_SCANCODE_END: return Key::End;
    case SDL_SCANCODE_PAGEUP: return Key::PageUp;
    case SDL_SCANCODE_PAGEDOWN: return Key::PageDown;
    case SDL_SCANCODE_INSERT: return Key::Insert;
    case SDL_SCANCODE_DELETE: return Key::Delete;
    case SDL_SCANCODE_SPACE: return Key::Space;
    case SDL_SCANCODE_RETURN: return Key::Enter;
    case SDL_SCANCODE_BACKSPACE: return Key::Backspace;
    case SDL_SCANCODE_TAB: return Key::Tab;
    case SDL_SCANCODE_ESCAPE: return Key::Escape;
    case SDL_SCANCODE_CAPSLOCK: return Key::CapsLock;
    case SDL_SCANCODE_LSHIFT: return Key::ShiftLeft;
    case SDL_SCANCODE_RSHIFT: return Key::ShiftRight;
    case SDL_SCANCODE_LCTRL: return Key::ControlLeft;
    case SDL_SCANCODE_RCTRL: return Key::ControlRight;
    case SDL_SCANCODE_LALT: return Key::AltLeft;
    case SDL_SCANCODE_RALT: return Key::AltRight;
    case SDL_SCANCODE_LGUI: return Key::MetaLeft;
    case SDL_SCANCODE_RGUI: return Key::MetaRight;
    case SDL_SCANCODE_COMMA: return Key::Comma;
    case SDL_SCANCODE_PERIOD: return Key::Period;
    case SDL_SCANCODE_SLASH: return Key::Slash;
    case SDL_SCANCODE_SEMICOLON: return Key::Semicolon;
    case SDL_SCANCODE_APOSTROPHE: return Key::Quote;
    case SDL_SCANCODE_LEFTBRACKET: return Key::BracketLeft;
    case SDL_SCANCODE_RIGHTBRACKET: return Key::BracketRight;
    case SDL_SCANCODE_BACKSLASH: return Key::Backslash;
    case SDL_SCANCODE_MINUS: return Key::Minus;
    case SDL_SCANCODE_EQUALS: return Key::Equal;
    case SDL_SCANCODE_GRAVE: return Key::Backquote;
    case SDL_SCANCODE_KP_PLUS: return Key::NumpadAdd;
    case SDL_SCANCODE_KP_MINUS: return Key::NumpadSubtract;
    case SDL_SCANCODE_KP_MULTIPLY: return Key::NumpadMultiply;
    case SDL_SCANCODE_KP_DIVIDE: return Key::NumpadDivide;
    case SDL_SCANCODE_KP_PERIOD: return Key::NumpadDecimal;
    case SDL_SCANCODE_KP_ENTER: return Key::NumpadEnter;
    case SDL_SCANCODE_KP_EQUALS: return Key::NumpadEqual;
    case SDL_SCANCODE_NUMLOCKCLEAR: return Key::NumLock;
    case SDL_SCANCODE_SCROLLLOCK: return Key::ScrollLock;
    case SDL_SCANCODE_PAUSE: return Key::Pause;
    case SDL_SCANCODE_PRINTSCREEN: return Key::PrintScreen;
    case SDL_SCANCODE_APPLICATION: return Key::ContextMenu;
    case SDL_SCANCODE_NONUSBACKSLASH: return Key::IntlBackslash;
    default: return Key::Unknown;
  }
}

bool isModifier(Key k) { return k >= Key::ShiftLeft && k <= Key::MetaRight; }

int buttonOf(uint8_t b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return static_cast<int>(MouseButton::Left);
    case SDL_BUTTON_RIGHT: return static_cast<int>(MouseButton::Right);
    case SDL_BUTTON_MIDDLE: return static_cast<int>(MouseButton::Middle);
    case SDL_BUTTON_X1: return static_cast<int>(MouseButton::Back);
    case SDL_BUTTON_X2: return static_cast<int>(MouseButton::Forward);
    default: return -1;
  }
}

void applyIcon(SDL_Window* w, const std::vector<base::RGBAImage>& icons) {
  // SDL takes one icon image; the largest suits every size the system wants.
  const base::RGBAImage* best = nullptr;
  for (const auto& i : icons)
    if (!i.Empty() && (!best || i.Width() > best->Width())) best = &i;
  if (!best) return;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(best->Pix()), best->Width(),
                                                      best->Height(), 32, best->Stride(), SDL_PIXELFORMAT_RGBA32);
  if (!s) return;
  SDL_SetWindowIcon(w, s);
  SDL_FreeSurface(s);
}

struct SDLOwner {
  ~SDLOwner() { SDL_Quit(); }
};

bool fullscreenOrMaximized(SDL_Window* w) {
  return (SDL_GetWindowFlags(w) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_MAXIMIZED)) != 0;
}

}  // namespace

base::Error Termination() { return base::Error(kTermination); }
bool IsTermination(const base::Error& e) { return e.Is(kTermination); }

void SetWindowTitle(const std::string& title) {
  {
    std::lock_guard l(pending().mu);
    pending().title = title;
  }
  wake();
}

void SetWindowIcon(std::vector<base::RGBAImage> images) {
  {
    std::lock_guard l(pending().mu);
    pending().icons = std::move(images);
  }
  wake();
}

void setWindowIcon() {
  auto img = iconImage();
  if (!img) return;
  std::vector<base::RGBAImage> v;
  v.push_back(std::move(*img));
  SetWindowIcon(std::move(v));
}

void SetVsync(bool on) {
  {
    std::lock_guard l(pending().mu);
    pending().vsync = on;
  }
  wake();
}

void SetFullscreen(bool on) {
  {
    std::lock_guard l(pending().mu);
    pending().fullscreen = on;
  }
  pending().fullscreen_now = on;
  wake();
}

bool IsFullscreen() { return pending().fullscreen_now.load(); }

void RestoreWindow() {
  {
    std::lock_guard l(pending().mu);
    pending().restore = true;
  }
  wake();
}

void SetHideOnMinimize(bool on) { pending().hide_on_minimize = on; }
bool WindowHidden() { return pending().hidden.load(); }

void RequestRedraw() {
  if (!pending().redraw.exchange(true)) wake();
}

std::pair<int, int> WindowSize() { return {pending().win_w.load(), pending().win_h.load()}; }

LoopStats Stats() {
  std::lock_guard l(pending().stats_mu);
  return pending().stats;
}

base::RGBAImage ReadScreen() {
  std::lock_guard l(pending().stats_mu);
  return pending().last_screen;
}

void CaptureNextFrame() {
  pending().capture = true;
  RequestRedraw();
}

void WakeAt(Clock::time_point at) {
  Pending& p = pending();
  const Clock::rep t = at.time_since_epoch().count();
  Clock::rep cur = p.wake_at.load();
  while (t < cur && !p.wake_at.compare_exchange_weak(cur, t)) {
  }
  // An earlier deadline than the loop sleeps for: it must look again (the
  // loop's own thread asks while it runs a tick and looks anyway).
  if (t < cur && std::this_thread::get_id() != p.loop_thread.load()) wake();
}

std::string ClipboardText() {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return {};
  char* t = SDL_GetClipboardText();
  if (!t) return {};
  std::string s(t);
  SDL_free(t);
  return s;
}

void SetClipboardText(const std::string& text) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
  SDL_SetClipboardText(text.c_str());
}

double DeviceScaleFactor() {
  SDL_Window* w = pending().window.load();
  int display = w ? SDL_GetWindowDisplayIndex(w) : 0;
  if (display < 0) display = 0;
  if (SDL_WasInit(SDL_INIT_VIDEO)) {
    float ddpi = 0;
    if (SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) == 0 && ddpi > 0) {
#if defined(__linux__)
      // X11 reports the physical DPI of the screen, not its scale: prefer Xft.dpi.
      double x = platformScale();
      if (x > 0) return x;
#endif
      return ddpi / 96.0;
    }
  }
  return platformScale();
}

namespace {

std::optional<WorkArea> workAreaOf(SDL_Window* w) {
  int display = w ? SDL_GetWindowDisplayIndex(w) : 0;
  if (display < 0) display = 0;
  SDL_Rect r{};
  if (SDL_GetDisplayUsableBounds(display, &r) != 0 || r.w <= 0 || r.h <= 0) return std::nullopt;
  WorkArea wa{base::Rect{{r.x, r.y}, {r.x + r.w, r.y + r.h}}, {}};
  FrameSize f;
  if (w && SDL_GetWindowBordersSize(w, &f.top, &f.left, &f.bottom, &f.right) == 0) wa.frame = f;
  else wa.frame = platformFrame(DeviceScaleFactor());
  return wa;
}

}  // namespace

std::optional<WorkArea> DisplayWorkArea() {
  // Before the window opens the video system may not run yet: it starts
  // here and stays for the window (the loop's own start counts on it).
  if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::nullopt;
  return workAreaOf(pending().window.load());
}

namespace {

// Pixels per device-independent unit of the monitor holding the window.
double windowScale() {
  const double s = DeviceScaleFactor();
  return s > 0 ? s : 1;
}

// Starts SDL's video and events with the hints the window relies on; once it
// succeeds the caller owns SDL_Quit.
base::Status startVideo() {
#if defined(__GLIBC__)
  // Software GL allocates and frees large blocks in every frame; with the
  // default threshold the C library hands the top of the heap back to the
  // system after each frame and faults it in again in the next, which made
  // every frame several times slower. Keep up to 64 MB of free heap.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return base::Fail(std::string("SDL: ") + SDL_GetError());
  return {};
}

// The surface's size for this pass of the loop, and the factors that turn
// the window's coordinates (those of mouse events) into the surface's.
struct frameLayout {
  double sw = 0, sh = 0;
  double fx = 1, fy = 1;
};

// The window, its GL context and the state of its loop. Everything here runs
// on the thread that calls RunGame; other threads reach the loop only through
// pending().
class windowLoop {
 public:
  windowLoop(Game& game, const WindowOptions& opts)
      : game_(game),
        opts_(opts),
        pd_(pending()),
        vsync_(opts.vsync),
        tick_(std::chrono::nanoseconds(1'000'000'000 / std::max(opts.ticks_per_second, 1))),
        idle_tick_(opts.idle_ticks_per_second > 0
                       ? std::chrono::nanoseconds(1'000'000'000 / opts.idle_ticks_per_second)
                       : std::chrono::nanoseconds(0)) {}

  // Opens the window where it fits on its display, with its GL context and
  // renderer, and makes it the one other threads reach; a failure leaves
  // nothing open.
  base::Status Open();
  // Ticks, handles events and draws until the window closes or a tick ends
  // the game.
  void Run();
  // Closes what Open opened, in reverse order; returns the error a tick
  // ended the game with, if any.
  base::Status Close();

 private:
  // Opening, in this order.
  base::Status createWindow();
  void placeAndShow();
  base::Status createContext();
  void publish();
  void startRenderer();
  void startClock();

  // The window's size in pixels for units of the window options, at the
  // options' scale or else the monitor's.
  int pixels(int units) const;
  // Sets the smallest size and the client rectangle of a placement.
  void place(const WindowPlace& wp);
  // On another display the window keeps to that display's work area.
  void keepOnDisplay();

  // One pass of the loop, in this order.
  void applyPending();
  frameLayout layOut();
  void pollEvents(const frameLayout& lay);
  bool runDueTicks();
  bool drawFrameIfDue(bool ticked, const frameLayout& lay);
  void sleepUntilDue();

  bool waitsForNextTick(const SDL_Event& e) const;
  void handleEvent(const SDL_Event& e, const frameLayout& lay);
  void handleButton(const SDL_Event& e, const frameLayout& lay);
  void handleKey(const SDL_Event& e);
  void handleWindowEvent(const SDL_WindowEvent& w);
  Clock::time_point tickDue(Clock::time_point now);
  void runTick(Clock::time_point now);
  void clearTickInput();
  std::chrono::nanoseconds frameGap() const;
  void drawFrame(const frameLayout& lay);
  void captureScreen(int fbw, int fbh);

  Game& game_;
  const WindowOptions& opts_;
  Pending& pd_;

  // The window's size is in device-independent units: on a monitor of
  // scale 1.5 a window of 960 x 640 has 1440 x 960 pixels. The window
  // systems here (X11, Windows with the process DPI aware) size windows in
  // pixels, so the loop turns units into pixels itself.
  double dev_ = 1;
  SDL_Window* win_ = nullptr;
  // The smallest size in force, in pixels.
  base::Point min_px_{1, 1};
  SDL_GLContext gl_ = nullptr;
  bool vsync_;
  bool swap_ok_ = false;
  uint32_t wake_ev_ = 0;
  ImGuiContext* imctx_ = nullptr;
  bool renderer_ = false;
  std::optional<GLSurface> surface_;

  Input in_;
  std::array<bool, Input::kKeys> key_down_{};
  std::array<bool, Input::kKeys> mods_at_press_{};  // modifiers down at a key press of this tick
  base::Status result_;
  const std::chrono::nanoseconds tick_;
  const std::chrono::nanoseconds idle_tick_;
  Clock::time_point next_tick_;
  Clock::time_point last_tick_;
  Clock::time_point last_frame_;
  Clock::time_point last_input_;
  Clock::time_point last_asked_;  // the last frame asked for
  bool running_ = true;
  bool fresh_ = true;  // events since the last tick
  long long ticks_run_ = 0;
  std::optional<SDL_Event> held_;  // a press kept for the next tick
  bool fullscreen_ = false;
};

constexpr auto kActive = std::chrono::milliseconds(500);
// A frame asked for keeps the ticks going this long: an animation that asks
// in every tick runs at the full rate, a single change (a caret's blink, a
// new label) lets the loop sleep again at once.
constexpr auto kAskedActive = std::chrono::milliseconds(100);

base::Status windowLoop::Open() {
  if (auto s = createWindow(); !s) return s;
  placeAndShow();
  if (auto s = createContext(); !s) return s;
  publish();
  startRenderer();
  startClock();
  return {};
}

int windowLoop::pixels(int units) const {
  return static_cast<int>(std::lround(units * (opts_.pixels_per_unit > 0 ? opts_.pixels_per_unit : dev_)));
}

// Opened hidden, so that it shows where it fits once its frame is known.
base::Status windowLoop::createWindow() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
  if (opts_.resizable) flags |= SDL_WINDOW_RESIZABLE;
  std::string title;
  {
    std::lock_guard l(pd_.mu);
    title = pd_.title.value_or(opts_.title);
    pd_.title.reset();
  }
  dev_ = windowScale();
  win_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, pixels(opts_.width),
                          pixels(opts_.height), flags | SDL_WINDOW_HIDDEN);
  if (!win_) return base::Fail(std::string("SDL: ") + SDL_GetError());
  return {};
}

void windowLoop::place(const WindowPlace& wp) {
  min_px_ = {std::max(wp.min.x, 1), std::max(wp.min.y, 1)};
  SDL_SetWindowMinimumSize(win_, min_px_.x, min_px_.y);
  SDL_SetWindowSize(win_, wp.client.Dx(), wp.client.Dy());
  SDL_SetWindowPosition(win_, wp.client.min.x, wp.client.min.y);
}

// Within the display's work area when it is known; otherwise where the
// system put it, with only the smallest size set.
void windowLoop::placeAndShow() {
  const base::Point want_min{pixels(opts_.min_width), pixels(opts_.min_height)};
  if (auto wa = workAreaOf(win_)) {
    place(OpenPlace({pixels(opts_.width), pixels(opts_.height)}, want_min, *wa));
  } else {
    min_px_ = {std::max(want_min.x, 1), std::max(want_min.y, 1)};
    SDL_SetWindowMinimumSize(win_, min_px_.x, min_px_.y);
  }
  SDL_ShowWindow(win_);
}

void windowLoop::keepOnDisplay() {
  auto wa = workAreaOf(win_);
  if (!wa || fullscreenOrMaximized(win_)) return;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(win_, &x, &y);
  SDL_GetWindowSize(win_, &w, &h);
  place(KeepPlace(base::Rect{{x, y}, {x + w, y + h}}, {pixels(opts_.min_width), pixels(opts_.min_height)}, *wa));
}

// The GL context, current on this thread, with the swap interval asked for;
// without one the window closes again.
base::Status windowLoop::createContext() {
  gl_ = SDL_GL_CreateContext(win_);
  if (!gl_) {
    std::string e = SDL_GetError();
    SDL_DestroyWindow(win_);
    return base::Fail("SDL: " + e);
  }
  SDL_GL_MakeCurrent(win_, gl_);
  nextGlGeneration();
  swap_ok_ = SDL_GL_SetSwapInterval(vsync_ ? 1 : 0) == 0;
  return {};
}

// From here other threads wake the loop and see the window; its counters
// start again from zero.
void windowLoop::publish() {
  wake_ev_ = SDL_RegisterEvents(1);
  pd_.wake_event = wake_ev_;
  pd_.window = win_;
  {
    std::lock_guard l(pd_.stats_mu);
    pd_.stats = LoopStats{};
  }
  pd_.hidden = false;
}

// The widgets' context and the renderer; without a renderer the loop ticks
// but draws nothing.
void windowLoop::startRenderer() {
  imctx_ = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  renderer_ = initRenderer();
  if (renderer_) surface_.emplace();
  SDL_StartTextInput();
}

// The first tick is due at once; a frame may be drawn at once.
void windowLoop::startClock() {
  next_tick_ = Clock::now();
  last_tick_ = Clock::now();
  last_frame_ = Clock::now() - std::chrono::seconds(1);
  last_input_ = Clock::now();
  last_asked_ = Clock::now();
  pd_.wake_at = kNoWake;
  pd_.loop_thread = std::this_thread::get_id();
}

void windowLoop::Run() {
  while (running_) {
    applyPending();
    const frameLayout lay = layOut();
    pollEvents(lay);
    if (!running_) break;
    const bool ticked = runDueTicks();
    if (!running_) break;
    if (!drawFrameIfDue(ticked, lay)) sleepUntilDue();
  }
}

// Window operations asked for by any thread since the last pass; the lock is
// released before SDL is called.
void windowLoop::applyPending() {
  std::unique_lock l(pd_.mu);
  auto t = std::move(pd_.title);
  pd_.title.reset();
  auto icons = std::move(pd_.icons);
  pd_.icons.reset();
  auto vs = pd_.vsync;
  pd_.vsync.reset();
  auto fs = pd_.fullscreen;
  pd_.fullscreen.reset();
  bool restore = std::exchange(pd_.restore, false);
  l.unlock();
  if (t) {
    SDL_SetWindowTitle(win_, t->c_str());
    setNetWmName(win_, *t);
  }
  if (icons) applyIcon(win_, *icons);
  if (vs && *vs != vsync_) {
    vsync_ = *vs;
    swap_ok_ = SDL_GL_SetSwapInterval(vsync_ ? 1 : 0) == 0;
  }
  if (fs && *fs != fullscreen_) {
    fullscreen_ = *fs;
    SDL_SetWindowFullscreen(win_, fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    pd_.redraw = true;
  }
  if (restore) {
    SDL_ShowWindow(win_);
    SDL_RestoreWindow(win_);
    SDL_RaiseWindow(win_);
    pd_.hidden = false;
    pd_.redraw = true;
  }
}

// The window's size as SDL reports it (its coordinates, those of the mouse
// events), in pixels and in device-independent units: the game lays its
// surface out for the latter. Publishes the size in units for WindowSize.
frameLayout windowLoop::layOut() {
  int ww = 0, wh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(win_, &ww, &wh);
  SDL_GL_GetDrawableSize(win_, &pw, &ph);
  if (pw <= 0 || ph <= 0) pw = ww, ph = wh;
  const double ow = pw / dev_, oh = ph / dev_;
  pd_.win_w = static_cast<int>(std::lround(ow));
  pd_.win_h = static_cast<int>(std::lround(oh));
  double sw = ow, sh = oh;
  if (auto f = game_.LayoutF(ow, oh)) {
    sw = f->first;
    sh = f->second;
  } else {
    auto [iw, ih] = game_.Layout(pd_.win_w, pd_.win_h);
    sw = iw;
    sh = ih;
  }
  return {sw, sh, ww > 0 ? sw / ww : 1, wh > 0 ? sh / wh : 1};
}

// Events up to now, the one held back from the last pass first.
void windowLoop::pollEvents(const frameLayout& lay) {
  SDL_Event e;
  while (held_ ? (e = *std::exchange(held_, std::nullopt), true) : SDL_PollEvent(&e) == 1) {
    if (waitsForNextTick(e)) {
      held_ = e;
      break;
    }
    handleEvent(e, lay);
    if (e.type != wake_ev_) {
      fresh_ = true;
      last_input_ = Clock::now();
    }
  }
}

bool windowLoop::waitsForNextTick(const SDL_Event& e) const {
  // A press after keys or text of the same tick waits for the next one:
  // within a tick the press would move the focus first, and what was typed
  // before it would land in the field clicked.
  if (e.type == SDL_MOUSEBUTTONDOWN && (!in_.typed.empty() || !in_.pressed.empty())) return true;
  // A modifier let go in the tick of a key pressed while it was down waits
  // for the next tick: the tick reads the modifiers as held, and a quick
  // shift+Left or ctrl+V on a loaded machine acts as it was typed.
  if (e.type == SDL_KEYUP) {
    const Key k = keyOf(e.key.keysym.scancode);
    if (k != Key::Unknown && isModifier(k) && mods_at_press_[static_cast<size_t>(k)]) return true;
  }
  return false;
}

// One event into the tick's input or onto the window.
void windowLoop::handleEvent(const SDL_Event& e, const frameLayout& lay) {
  switch (e.type) {
    case SDL_QUIT:
      running_ = false;
      break;
    case SDL_MOUSEMOTION:
      in_.cursor_x = static_cast<float>(e.motion.x * lay.fx);
      in_.cursor_y = static_cast<float>(e.motion.y * lay.fy);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      handleButton(e, lay);
      break;
    case SDL_MOUSEWHEEL:
      in_.wheel_x += e.wheel.preciseX;
      in_.wheel_y += e.wheel.preciseY;
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      handleKey(e);
      break;
    case SDL_TEXTINPUT:
      in_.typed += e.text.text;
      break;
    case SDL_DROPFILE:
      if (e.drop.file) {
        in_.dropped.emplace_back(e.drop.file);
        SDL_free(e.drop.file);
      }
      break;
    case SDL_WINDOWEVENT:
      handleWindowEvent(e.window);
      break;
    default: break;
  }
}

void windowLoop::handleButton(const SDL_Event& e, const frameLayout& lay) {
  int b = buttonOf(e.button.button);
  in_.cursor_x = static_cast<float>(e.button.x * lay.fx);
  in_.cursor_y = static_cast<float>(e.button.y * lay.fy);
  if (b < 0) return;
  bool down = e.type == SDL_MOUSEBUTTONDOWN;
  in_.button_held[b] = down;
  (down ? in_.button_pressed : in_.button_released)[b] = true;
}

// A key's press or release; a repeated press is not a new one.
void windowLoop::handleKey(const SDL_Event& e) {
  Key k = keyOf(e.key.keysym.scancode);
  if (k == Key::Unknown) return;
  int i = static_cast<int>(k);
  if (e.type == SDL_KEYDOWN) {
    if (e.key.repeat) return;
    in_.pressed.push_back(k);
    in_.keys.push_back({k, true});
    key_down_[i] = true;
    if (!isModifier(k))
      for (int m = static_cast<int>(Key::ShiftLeft); m <= static_cast<int>(Key::MetaRight); ++m)
        mods_at_press_[m] = mods_at_press_[m] || key_down_[m];
  } else {
    in_.released.push_back(k);
    in_.keys.push_back({k, false});
    key_down_[i] = false;
  }
}

// Every window event asks for a frame.
void windowLoop::handleWindowEvent(const SDL_WindowEvent& w) {
  switch (w.event) {
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      dev_ = windowScale();
      keepOnDisplay();
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      // Window systems without a window manager to hold it (X11 on
      // its own) let a window be made smaller than its smallest size.
      if ((w.data1 < min_px_.x || w.data2 < min_px_.y) && !fullscreenOrMaximized(win_))
        SDL_SetWindowSize(win_, std::max(w.data1, min_px_.x), std::max(w.data2, min_px_.y));
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: in_.focused = true; break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      in_.focused = false;
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      if (pd_.hide_on_minimize) {
        SDL_HideWindow(win_);
        pd_.hidden = true;
      }
      break;
    case SDL_WINDOWEVENT_CLOSE:
      running_ = false;
      break;
    default: break;
  }
  pd_.redraw = true;
}

// When the next tick is due. While busy (input in the last half second, a
// frame asked for in the last 100 ms, a key or button held) every tick is;
// while idle one per idle tick, or earlier at a deadline asked for.
Clock::time_point windowLoop::tickDue(Clock::time_point now) {
  if (idle_tick_.count() == 0) return next_tick_;
  if (pd_.redraw.load() && !pd_.hidden.load()) last_asked_ = now;
  const bool held = std::ranges::any_of(key_down_, std::identity{}) ||
                    std::ranges::any_of(in_.button_held, std::identity{});
  if (held || now - last_input_ < kActive || now - last_asked_ < kAskedActive) return next_tick_;
  const auto asked = Clock::time_point(Clock::duration(pd_.wake_at.load()));
  return std::max(next_tick_, std::min(last_tick_ + idle_tick_, asked));
}

// The ticks that are due; true when at least one ran.
bool windowLoop::runDueTicks() {
  auto now = Clock::now();
  if (now - next_tick_ > std::chrono::milliseconds(250)) next_tick_ = now - tick_;  // after a stall: no burst
  bool ticked = false;
  for (auto due = tickDue(now); due <= now && running_; due = next_tick_) {
    const bool idle = due != next_tick_;
    runTick(now);
    ticked = true;
    // One idle tick; the ticks at the full rate go on from it.
    if (idle) {
      next_tick_ = now + tick_;
      break;
    }
  }
  return ticked;
}

// One Update of the game with the input gathered since the last; an error
// ends the loop (a termination without being the result).
void windowLoop::runTick(Clock::time_point now) {
  last_tick_ = now;
  // A deadline reached: the tick may ask for the next one.
  if (pd_.wake_at.load() <= now.time_since_epoch().count()) pd_.wake_at = kNoWake;
  // Held keys count their ticks, from 1 in the tick of the press.
  for (int i = 0; i < Input::kKeys; i++) in_.key_ticks[i] = key_down_[i] ? in_.key_ticks[i] + 1 : 0;
  auto r = game_.Update(in_);
  ++ticks_run_;
  {
    std::lock_guard l(pd_.stats_mu);
    pd_.stats.ticks++;
  }
  clearTickInput();
  next_tick_ += tick_;
  if (!r) {
    if (!IsTermination(r.error())) result_ = r;
    running_ = false;
  }
}

// What one tick has seen is gone; what stays held (keys, buttons, the cursor,
// the focus) stays.
void windowLoop::clearTickInput() {
  in_.pressed.clear();
  in_.released.clear();
  in_.keys.clear();
  mods_at_press_.fill(false);
  in_.typed.clear();
  in_.dropped.clear();
  in_.wheel_x = in_.wheel_y = 0;
  in_.button_pressed.fill(false);
  in_.button_released.fill(false);
}

std::chrono::nanoseconds windowLoop::frameGap() const {
  int cap = opts_.frame_cap;
  if (vsync_ && swap_ok_) return std::chrono::nanoseconds(0);
  if (cap <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(1'000'000'000 / cap);
}

// A frame when something may have changed: input in the last half second, a
// request, or the idle rate; true when one was drawn.
bool windowLoop::drawFrameIfDue(bool ticked, const frameLayout& lay) {
  const auto now = Clock::now();
  bool active = now - last_input_ < std::chrono::milliseconds(500);
  const bool requested = pd_.redraw.load();
  bool want = fresh_ || active || requested ||
              (opts_.idle_fps > 0 && now - last_frame_ >= std::chrono::nanoseconds(1'000'000'000 / opts_.idle_fps));
  bool can = now - last_frame_ >= frameGap();
  // A request from another task (a new remote picture) is drawn at once,
  // not at the next tick: what the ticks changed is already in place.
  if (!((ticked || (requested && ticks_run_ > 0)) && want && can && !pd_.hidden.load() && surface_)) return false;
  if (requested) last_asked_ = now;
  pd_.redraw = false;
  fresh_ = false;
  drawFrame(lay);
  return true;
}

// Draws the game, reads the screen back when asked, swaps, writes the
// widgets' rectangles and counts the frame's times.
void windowLoop::drawFrame(const frameLayout& lay) {
  auto t0 = Clock::now();
  // (A product of the layout that only floating point keeps off a whole
  // number of pixels is that number.)
  int sw_i = std::max(1, static_cast<int>(lay.sw + 1e-6)), sh_i = std::max(1, static_cast<int>(lay.sh + 1e-6));
  surface_->Begin(sw_i, sh_i);
  game_.Draw(*surface_);
  int fbw = 0, fbh = 0;
  SDL_GL_GetDrawableSize(win_, &fbw, &fbh);
  glViewport(0, 0, fbw, fbh);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  surface_->Render(fbw, fbh);
  if (pd_.capture.exchange(false)) captureScreen(fbw, fbh);
  auto t1 = Clock::now();
  SDL_GL_SwapWindow(win_);
  const auto t2 = Clock::now();
  FlushRects();
  // The cap limits the frame rate: counted from this frame's start, a
  // frame that took a while (software GL rasterises in the swap) does not
  // delay the next one by the whole gap again.
  last_frame_ = t0;
  std::lock_guard l(pd_.stats_mu);
  pd_.stats.frames++;
  pd_.stats.last_frame_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  pd_.stats.draw_ms_total += pd_.stats.last_frame_ms;
  pd_.stats.swap_ms_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
}

// The frame just rendered, top row first, for ReadScreen.
void windowLoop::captureScreen(int fbw, int fbh) {
  base::RGBAImage shot(fbw, fbh);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  std::vector<uint8_t> buf(static_cast<size_t>(fbw) * fbh * 4);
  glReadPixels(0, 0, fbw, fbh, GL_RGBA, GL_UNSIGNED_BYTE, buf.data());
  for (int y = 0; y < fbh; y++)
    std::memcpy(shot.At(0, y), buf.data() + static_cast<size_t>(fbh - 1 - y) * fbw * 4, static_cast<size_t>(fbw) * 4);
  std::lock_guard l(pd_.stats_mu);
  pd_.last_screen = std::move(shot);
}

// Sleeps until the next tick is due or an event comes.
void windowLoop::sleepUntilDue() {
  const auto now = Clock::now();
  auto wait = tickDue(now) - now;
  // A request held back by the frame cap waits only for the cap.
  if (pd_.redraw.load() && ticks_run_ > 0 && surface_ && !pd_.hidden.load())
    wait = std::min<Clock::duration>(wait, last_frame_ + frameGap() - now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  if (us > 0) SDL_WaitEventTimeout(nullptr, static_cast<int>((us + 999) / 1000));
}

base::Status windowLoop::Close() {
  SDL_StopTextInput();
  pd_.loop_thread = std::thread::id{};
  pd_.window = nullptr;
  pd_.wake_event = 0;
  pd_.win_w = 0;
  pd_.win_h = 0;
  surface_.reset();
  for (uint32_t t : takeTextureDeletes()) {
    GLuint g = t;
    glDeleteTextures(1, &g);
  }
  if (renderer_) shutdownRenderer();
  ImGui::DestroyContext(imctx_);
  SDL_GL_DeleteContext(gl_);
  SDL_DestroyWindow(win_);
  return std::move(result_);
}

}  // namespace

base::Status RunGame(Game& game, const WindowOptions& opts) {
  if (auto s = startVideo(); !s) return s;
  SDLOwner sdl;
  windowLoop loop(game, opts);
  if (auto s = loop.Open(); !s) return s;
  loop.Run();
  return loop.Close();
}

}  // namespace talvo::ui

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

}  // namespace

base::Status RunGame(Game& game, const WindowOptions& opts) {
  Pending& pd = pending();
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
  SDLOwner sdl;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
  if (opts.resizable) flags |= SDL_WINDOW_RESIZABLE;
  std::string title;
  {
    std::lock_guard l(pd.mu);
    title = pd.title.value_or(opts.title);
    pd.title.reset();
  }
  // The window's size is in device-independent units: on a monitor of
  // scale 1.5 a window of 960 x 640 has 1440 x 960 pixels. The window
  // systems here (X11, Windows with the process DPI aware) size windows in
  // pixels, so the loop turns units into pixels itself.
  double dev = windowScale();
  auto pixels = [&](int units) {
    return static_cast<int>(std::lround(units * (opts.pixels_per_unit > 0 ? opts.pixels_per_unit : dev)));
  };
  // Opened hidden, so that it shows where it fits once its frame is known.
  SDL_Window* win = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                     pixels(opts.width), pixels(opts.height), flags | SDL_WINDOW_HIDDEN);
  if (!win) return base::Fail(std::string("SDL: ") + SDL_GetError());
  // The smallest size in force, in pixels.
  base::Point min_px{1, 1};
  auto place = [&](const WindowPlace& wp) {
    min_px = {std::max(wp.min.x, 1), std::max(wp.min.y, 1)};
    SDL_SetWindowMinimumSize(win, min_px.x, min_px.y);
    SDL_SetWindowSize(win, wp.client.Dx(), wp.client.Dy());
    SDL_SetWindowPosition(win, wp.client.min.x, wp.client.min.y);
  };
  const base::Point want_min{pixels(opts.min_width), pixels(opts.min_height)};
  if (auto wa = workAreaOf(win)) {
    place(OpenPlace({pixels(opts.width), pixels(opts.height)}, want_min, *wa));
  } else {
    min_px = {std::max(want_min.x, 1), std::max(want_min.y, 1)};
    SDL_SetWindowMinimumSize(win, min_px.x, min_px.y);
  }
  SDL_ShowWindow(win);
  // On another display the window keeps to that display's work area.
  auto keepOnDisplay = [&] {
    auto wa = workAreaOf(win);
    if (!wa || fullscreenOrMaximized(win)) return;
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(win, &x, &y);
    SDL_GetWindowSize(win, &w, &h);
    place(KeepPlace(base::Rect{{x, y}, {x + w, y + h}}, {pixels(opts.min_width), pixels(opts.min_height)}, *wa));
  };
  SDL_GLContext gl = SDL_GL_CreateContext(win);
  if (!gl) {
    std::string e = SDL_GetError();
    SDL_DestroyWindow(win);
    return base::Fail("SDL: " + e);
  }
  SDL_GL_MakeCurrent(win, gl);
  nextGlGeneration();
  bool vsync = opts.vsync;
  bool swap_ok = SDL_GL_SetSwapInterval(vsync ? 1 : 0) == 0;
  uint32_t wake_ev = SDL_RegisterEvents(1);
  pd.wake_event = wake_ev;
  pd.window = win;
  {
    std::lock_guard l(pd.stats_mu);
    pd.stats = LoopStats{};
  }
  pd.hidden = false;
  ImGuiContext* imctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  bool renderer = initRenderer();
  std::optional<GLSurface> surface;
  if (renderer) surface.emplace();
  SDL_StartTextInput();

  Input in;
  std::array<bool, Input::kKeys> key_down{};
  std::array<bool, Input::kKeys> mods_at_press{};  // modifiers down at a key press of this tick
  base::Status result;
  const auto tick = std::chrono::nanoseconds(1'000'000'000 / std::max(opts.ticks_per_second, 1));
  const auto idle_tick = opts.idle_ticks_per_second > 0
                             ? std::chrono::nanoseconds(1'000'000'000 / opts.idle_ticks_per_second)
                             : std::chrono::nanoseconds(0);
  constexpr auto kActive = std::chrono::milliseconds(500);
  // A frame asked for keeps the ticks going this long: an animation that asks
  // in every tick runs at the full rate, a single change (a caret's blink, a
  // new label) lets the loop sleep again at once.
  constexpr auto kAskedActive = std::chrono::milliseconds(100);
  auto next_tick = Clock::now();
  auto last_tick = Clock::now();
  auto last_frame = Clock::now() - std::chrono::seconds(1);
  auto last_input = Clock::now();
  auto last_asked = Clock::now();  // the last frame asked for
  pd.wake_at = kNoWake;
  pd.loop_thread = std::this_thread::get_id();
  bool running = true;
  bool fresh = true;  // events since the last tick
  long long ticks_run = 0;
  std::optional<SDL_Event> held;  // a press kept for the next tick
  bool fullscreen = false;
  auto frameGap = [&]() -> std::chrono::nanoseconds {
    int cap = opts.frame_cap;
    if (vsync && swap_ok) return std::chrono::nanoseconds(0);
    if (cap <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(1'000'000'000 / cap);
  };
  // When the next tick is due. While busy (input in the last half second, a
  // frame asked for in the last 100 ms, a key or button held) every tick is;
  // while idle one per idle tick, or earlier at a deadline asked for.
  auto tickDue = [&](Clock::time_point now) {
    if (idle_tick.count() == 0) return next_tick;
    if (pd.redraw.load() && !pd.hidden.load()) last_asked = now;
    const bool held = std::ranges::any_of(key_down, std::identity{}) ||
                      std::ranges::any_of(in.button_held, std::identity{});
    if (held || now - last_input < kActive || now - last_asked < kAskedActive) return next_tick;
    const auto asked = Clock::time_point(Clock::duration(pd.wake_at.load()));
    return std::max(next_tick, std::min(last_tick + idle_tick, asked));
  };

  while (running) {
    // Pending window operations from any thread.
    {
      std::unique_lock l(pd.mu);
      auto t = std::move(pd.title);
      pd.title.reset();
      auto icons = std::move(pd.icons);
      pd.icons.reset();
      auto vs = pd.vsync;
      pd.vsync.reset();
      auto fs = pd.fullscreen;
      pd.fullscreen.reset();
      bool restore = std::exchange(pd.restore, false);
      l.unlock();
      if (t) {
        SDL_SetWindowTitle(win, t->c_str());
        setNetWmName(win, *t);
      }
      if (icons) applyIcon(win, *icons);
      if (vs && *vs != vsync) {
        vsync = *vs;
        swap_ok = SDL_GL_SetSwapInterval(vsync ? 1 : 0) == 0;
      }
      if (fs && *fs != fullscreen) {
        fullscreen = *fs;
        SDL_SetWindowFullscreen(win, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        pd.redraw = true;
      }
      if (restore) {
        SDL_ShowWindow(win);
        SDL_RestoreWindow(win);
        SDL_RaiseWindow(win);
        pd.hidden = false;
        pd.redraw = true;
      }
    }

    // The window's size as SDL reports it (its coordinates, those of the
    // mouse events), in pixels and in device-independent units: the game
    // lays its surface out for the latter.
    int ww = 0, wh = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(win, &ww, &wh);
    SDL_GL_GetDrawableSize(win, &pw, &ph);
    if (pw <= 0 || ph <= 0) pw = ww, ph = wh;
    const double ow = pw / dev, oh = ph / dev;
    pd.win_w = static_cast<int>(std::lround(ow));
    pd.win_h = static_cast<int>(std::lround(oh));
    double sw = ow, sh = oh;
    if (auto f = game.LayoutF(ow, oh)) {
      sw = f->first;
      sh = f->second;
    } else {
      auto [iw, ih] = game.Layout(pd.win_w, pd.win_h);
      sw = iw;
      sh = ih;
    }
    const double fx = ww > 0 ? sw / ww : 1, fy = wh > 0 ? sh / wh : 1;

    // Events up to now. A press after keys or text of the same tick waits for
    // the next one: within a tick the press would move the focus first, and
    // what was typed before it would land in the field clicked.
    SDL_Event e;
    while (held ? (e = *std::exchange(held, std::nullopt), true) : SDL_PollEvent(&e) == 1) {
      if (e.type == SDL_MOUSEBUTTONDOWN && (!in.typed.empty() || !in.pressed.empty())) {
        held = e;
        break;
      }
      // A modifier let go in the tick of a key pressed while it was down
      // waits for the next tick: the tick reads the modifiers as held, and a
      // quick shift+Left or ctrl+V on a loaded machine acts as it was typed.
      if (e.type == SDL_KEYUP) {
        const Key k = keyOf(e.key.keysym.scancode);
        if (k != Key::Unknown && isModifier(k) && mods_at_press[static_cast<size_t>(k)]) {
          held = e;
          break;
        }
      }
      switch (e.type) {
        case SDL_QUIT:
          running = false;
          break;
        case SDL_MOUSEMOTION:
          in.cursor_x = static_cast<float>(e.motion.x * fx);
          in.cursor_y = static_cast<float>(e.motion.y * fy);
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
          int b = buttonOf(e.button.button);
          in.cursor_x = static_cast<float>(e.button.x * fx);
          in.cursor_y = static_cast<float>(e.button.y * fy);
          if (b < 0) break;
          bool down = e.type == SDL_MOUSEBUTTONDOWN;
          in.button_held[b] = down;
          (down ? in.button_pressed : in.button_released)[b] = true;
          break;
        }
        case SDL_MOUSEWHEEL:
          in.wheel_x += e.wheel.preciseX;
          in.wheel_y += e.wheel.preciseY;
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
          Key k = keyOf(e.key.keysym.scancode);
          if (k == Key::Unknown) break;
          int i = static_cast<int>(k);
          if (e.type == SDL_KEYDOWN) {
            if (e.key.repeat) break;
            in.pressed.push_back(k);
            in.keys.push_back({k, true});
            key_down[i] = true;
            if (!isModifier(k))
              for (int m = static_cast<int>(Key::ShiftLeft); m <= static_cast<int>(Key::MetaRight); ++m)
                mods_at_press[m] = mods_at_press[m] || key_down[m];
          } else {
            in.released.push_back(k);
            in.keys.push_back({k, false});
            key_down[i] = false;
          }
          break;
        }
        case SDL_TEXTINPUT:
          in.typed += e.text.text;
          break;
        case SDL_DROPFILE:
          if (e.drop.file) {
            in.dropped.emplace_back(e.drop.file);
            SDL_free(e.drop.file);
          }
          break;
        case SDL_WINDOWEVENT:
          switch (e.window.event) {
            case SDL_WINDOWEVENT_DISPLAY_CHANGED:
              dev = windowScale();
              keepOnDisplay();
              break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
              // Window systems without a window manager to hold it (X11 on
              // its own) let a window be made smaller than its smallest size.
              if ((e.window.data1 < min_px.x || e.window.data2 < min_px.y) && !fullscreenOrMaximized(win))
                SDL_SetWindowSize(win, std::max(e.window.data1, min_px.x), std::max(e.window.data2, min_px.y));
              break;
            case SDL_WINDOWEVENT_FOCUS_GAINED: in.focused = true; break;
            case SDL_WINDOWEVENT_FOCUS_LOST:
              in.focused = false;
              break;
            case SDL_WINDOWEVENT_MINIMIZED:
              if (pd.hide_on_minimize) {
                SDL_HideWindow(win);
                pd.hidden = true;
              }
              break;
            case SDL_WINDOWEVENT_CLOSE:
              running = false;
              break;
            default: break;
          }
          pd.redraw = true;
          break;
        default: break;
      }
      if (e.type != wake_ev) {
        fresh = true;
        last_input = Clock::now();
      }
    }
    if (!running) break;

    // Ticks that are due.
    auto now = Clock::now();
    if (now - next_tick > std::chrono::milliseconds(250)) next_tick = now - tick;  // after a stall: no burst
    bool ticked = false;
    for (auto due = tickDue(now); due <= now && running; due = next_tick) {
      const bool idle = due != next_tick;
      last_tick = now;
      // A deadline reached: the tick may ask for the next one.
      if (pd.wake_at.load() <= now.time_since_epoch().count()) pd.wake_at = kNoWake;
      // Held keys count their ticks, from 1 in the tick of the press.
      for (int i = 0; i < Input::kKeys; i++) in.key_ticks[i] = key_down[i] ? in.key_ticks[i] + 1 : 0;
      auto r = game.Update(in);
      ticked = true;
      ++ticks_run;
      {
        std::lock_guard l(pd.stats_mu);
        pd.stats.ticks++;
      }
      in.pressed.clear();
      in.released.clear();
      in.keys.clear();
      mods_at_press.fill(false);
      in.typed.clear();
      in.dropped.clear();
      in.wheel_x = in.wheel_y = 0;
      in.button_pressed.fill(false);
      in.button_released.fill(false);
      next_tick += tick;
      if (!r) {
        if (!IsTermination(r.error())) result = r;
        running = false;
      }
      // One idle tick; the ticks at the full rate go on from it.
      if (idle) {
        next_tick = now + tick;
        break;
      }
    }
    if (!running) break;

    // A frame when something may have changed: input in the last half
    // second, a request, or the idle rate.
    now = Clock::now();
    bool active = now - last_input < std::chrono::milliseconds(500);
    const bool requested = pd.redraw.load();
    bool want = fresh || active || requested ||
                (opts.idle_fps > 0 && now - last_frame >= std::chrono::nanoseconds(1'000'000'000 / opts.idle_fps));
    bool can = now - last_frame >= frameGap();
    // A request from another task (a new remote picture) is drawn at once,
    // not at the next tick: what the ticks changed is already in place.
    if ((ticked || (requested && ticks_run > 0)) && want && can && !pd.hidden.load() && surface) {
      if (requested) last_asked = now;
      pd.redraw = false;
      fresh = false;
      auto t0 = Clock::now();
      // (A product of the layout that only floating point keeps off a whole
      // number of pixels is that number.)
      int sw_i = std::max(1, static_cast<int>(sw + 1e-6)), sh_i = std::max(1, static_cast<int>(sh + 1e-6));
      surface->Begin(sw_i, sh_i);
      game.Draw(*surface);
      int fbw = 0, fbh = 0;
      SDL_GL_GetDrawableSize(win, &fbw, &fbh);
      glViewport(0, 0, fbw, fbh);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      surface->Render(fbw, fbh);
      if (pd.capture.exchange(false)) {
        base::RGBAImage shot(fbw, fbh);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        std::vector<uint8_t> buf(static_cast<size_t>(fbw) * fbh * 4);
        glReadPixels(0, 0, fbw, fbh, GL_RGBA, GL_UNSIGNED_BYTE, buf.data());
        for (int y = 0; y < fbh; y++)
          std::memcpy(shot.At(0, y), buf.data() + static_cast<size_t>(fbh - 1 - y) * fbw * 4, static_cast<size_t>(fbw) * 4);
        std::lock_guard l(pd.stats_mu);
        pd.last_screen = std::move(shot);
      }
      auto t1 = Clock::now();
      SDL_GL_SwapWindow(win);
      const auto t2 = Clock::now();
      FlushRects();
      // The cap limits the frame rate: counted from this frame's start, a
      // frame that took a while (software GL rasterises in the swap) does not
      // delay the next one by the whole gap again.
      last_frame = t0;
      std::lock_guard l(pd.stats_mu);
      pd.stats.frames++;
      pd.stats.last_frame_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      pd.stats.draw_ms_total += pd.stats.last_frame_ms;
      pd.stats.swap_ms_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
      continue;
    }

    // Sleep until the next tick (or an event).
    now = Clock::now();
    auto wait = tickDue(now) - now;
    // A request held back by the frame cap waits only for the cap.
    if (pd.redraw.load() && ticks_run > 0 && surface && !pd.hidden.load())
      wait = std::min<Clock::duration>(wait, last_frame + frameGap() - now);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    if (us > 0) SDL_WaitEventTimeout(nullptr, static_cast<int>((us + 999) / 1000));
  }

  SDL_StopTextInput();
  pd.loop_thread = std::thread::id{};
  pd.window = nullptr;
  pd.wake_event = 0;
  pd.win_w = 0;
  pd.win_h = 0;
  surface.reset();
  for (uint32_t t : takeTextureDeletes()) {
    GLuint g = t;
    glDeleteTextures(1, &g);
  }
  if (renderer) shutdownRenderer();
  ImGui::DestroyContext(imctx);
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(win);
  return result;
}

}  // namespace talvo::ui

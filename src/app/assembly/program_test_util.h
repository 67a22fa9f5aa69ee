// Helpers of the end-to-end tests of whole programs: processes beside the
// test, xdotool and screenshots of X displays, the rectangles a window
// reports, the host's test pattern and the settings of an installation.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace talvo::app::assembly::e2e {

using namespace std::chrono_literals;

// A program's window is looked at every 100 ms.
inline constexpr testsupport::Waits eventually{20s, 100ms};

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool hasLine(const std::filesystem::path& file, const std::string& text) {
  return readAll(file).find(text) != std::string::npos;
}

// A program running beside the test with its own environment, its input
// from /dev/null and its output in `log` when given (a server it starts, as
// Wine's, then holds no output of the test's open); killed at the end of the
// scope.
class child {
 public:
  child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!log.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&fa, 2, 1);
    }
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~child() { kill9(); }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the process at once, as a crash or a power cut would.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // The exit code once the process has ended within `timeout` (0: has it
  // ended now); -1 otherwise.
  int waitExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = 0;
};

inline int xdo(const std::string& display, std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), {"env", "DISPLAY=" + display, "xdotool"});
  return testsupport::runProgram(args, out);
}

inline std::string firstLine(std::string s) { return s.substr(0, s.find('\n')); }

// The window of a title on a display; empty when none shows within `timeout`.
inline std::string findWindow(const std::string& display, const std::string& name,
                              std::chrono::milliseconds timeout = 20s) {
  std::string wid;
  eventually(
      [&] {
        wid.clear();
        xdo(display, {"search", "--name", name}, &wid);
        wid = firstLine(wid);
        return !wid.empty();
      },
      timeout);
  return wid;
}

// xdotool's geometry of a window: X, Y, WIDTH, HEIGHT.
inline std::map<std::string, int> geometry(const std::string& display, const std::string& wid) {
  std::string geo;
  xdo(display, {"getwindowgeometry", "--shell", wid}, &geo);
  std::map<std::string, int> g;
  for (std::istringstream gs(geo); std::getline(gs, geo);)
    if (auto eq = geo.find('='); eq != std::string::npos) g[geo.substr(0, eq)] = std::stoi(geo.substr(eq + 1));
  return g;
}

struct rgb {
  int r = 0, g = 0, b = 0;
};

// The root window of a display as a picture, rows of RGB bytes.
struct shot {
  int w = 0, h = 0;
  std::string px;
  rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return {};
    const size_t o = (static_cast<size_t>(y) * w + x) * 3;
    return {static_cast<uint8_t>(px[o]), static_cast<uint8_t>(px[o + 1]), static_cast<uint8_t>(px[o + 2])};
  }
};

// Takes the picture through the X server; it is also written to `file` as a
// PPM image, to be looked at when a test fails. Empty when the display
// cannot be read.
shot screenshot(const std::string& display, const std::filesystem::path& file);

// The part of a window a program draws in, on the screen: the window itself,
// or under Wine the child window below its frame (the largest child).
struct area {
  std::string wid;
  int x = 0, y = 0, w = 0, h = 0;
};
area clientArea(const std::string& display, const std::string& wid);

// Asks the window to close as a window manager would.
bool closeWindow(const std::string& display, const std::string& wid);

inline bool near(rgb a, rgb b) {
  return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48;
}

// A widget as a window reports it: one line of tab-separated kind, name,
// label and rectangle.
struct widget {
  std::string kind, name, label;
  int x = 0, y = 0, w = 0, h = 0;
  bool leaf() const { return kind != "container"; }
  bool contains(int px, int py, int pad) const {
    return px >= x - pad && py >= y - pad && px < x + w + pad && py < y + h + pad;
  }
  bool inside(const widget& o) const { return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h; }
};

// Every widget of a report, parents first (the screen's root first).
inline std::vector<widget> parseWidgets(const std::string& report) {
  std::vector<widget> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string part; std::getline(ls, part, '\t');) f.push_back(part);
    if (f.size() != 7) continue;
    out.push_back({f[0], f[1], f[2], std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6])});
  }
  return out;
}

// Every widget the window reported last.
inline std::vector<widget> widgets(const std::filesystem::path& file) { return parseWidgets(readAll(file)); }

inline std::string describe(const widget& w) {
  return w.kind + " " + w.name + " \"" + w.label.substr(0, 40) + "\" at " + std::to_string(w.x) + "," +
         std::to_string(w.y) + " " + std::to_string(w.w) + "x" + std::to_string(w.h);
}

// The rectangles of the widgets a window drew last, by label.
inline std::map<std::string, std::array<int, 4>> rects(const std::filesystem::path& file) {
  std::map<std::string, std::array<int, 4>> out;
  for (const widget& w : widgets(file)) out[w.label] = {w.x, w.y, w.w, w.h};
  return out;
}

// Clicks the centre of a widget of a window, then erases what its field
// held and types the text.
inline void clickAndType(const std::string& display, const std::filesystem::path& rectsFile, const std::string& wid,
                         const std::string& label, const std::string& text, std::string* failure) {
  auto r = rects(rectsFile);
  if (!r.count(label)) {
    *failure = label + " not in:\n" + readAll(rectsFile);
    return;
  }
  const auto [x, y, w, h] = r[label];
  xdo(display, {"mousemove", "--window", wid, std::to_string(x + w / 2), std::to_string(y + h / 2)});
  xdo(display, {"click", "1"});
  std::this_thread::sleep_for(150ms);
  if (!text.empty()) {
    std::vector<std::string> erase{"key", "--delay", "10", "End"};
    for (int i = 0; i < 16; i++) erase.push_back("BackSpace");
    xdo(display, erase);
    xdo(display, {"type", "--delay", "30", text});
  }
  std::this_thread::sleep_for(100ms);
}

// The host's test window on X: four quarters of known colours over the whole
// screen; what it gets is appended to the file named by its argument: each
// click ("click" with the button, the screen position and the modifier
// state), button release ("release"), key press and release ("down", "up"
// with the key's symbol, "??" for a key without any) and typed character
// ("key").
inline constexpr const char* kPattern = R"(wm overrideredirect . 1
wm geometry . 1024x768+0+0
canvas .c -width 1024 -height 768 -highlightthickness 0
pack .c
.c create rectangle 0 0 512 384 -fill #ff0000 -width 0
.c create rectangle 512 0 1024 384 -fill #00ff00 -width 0
.c create rectangle 0 384 512 768 -fill #0000ff -width 0
.c create rectangle 512 384 1024 768 -fill #ffff00 -width 0
set log [open [lindex $argv 0] a]
fconfigure $log -buffering none
bind .c <Button> {puts $log "click %b %X %Y %s"; focus -force .c}
bind .c <ButtonRelease> {puts $log "release %b %X %Y"}
bind .c <KeyPress> {puts $log "down %K"; if {"%A" ne "" && "%A" ne "{}"} {puts $log "key %A"}}
bind .c <KeyRelease> {puts $log "up %K"}
after 200 {focus -force .c}
)";

// The quarters' colours: upper left, upper right, lower left, lower right.
inline constexpr rgb kQuarters[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};

// The points of a window's picture to probe for the quarters, around the
// middle (cx, cy) of the window.
inline std::array<std::pair<int, int>, 4> quarterProbes(int cx, int cy) {
  const int dx = 120, dy = 100;
  return {{{cx - dx, cy - dy}, {cx + dx, cy - dy}, {cx - dx, cy + dy}, {cx + dx, cy + dy}}};
}

inline bool showsQuarters(const shot& s, const std::array<std::pair<int, int>, 4>& probes) {
  if (s.w == 0) return false;
  for (int i = 0; i < 4; i++)
    if (!near(s.at(probes[i].first, probes[i].second), kQuarters[i])) return false;
  return true;
}

std::string probed(const shot& s, const std::array<std::pair<int, int>, 4>& probes);

// What a pattern window recorded: whether a left click fell in the box, and
// the typed text.
struct patternInput {
  bool clicked = false;
  std::string typed;
};
patternInput recorded(const std::filesystem::path& file, int x0, int y0, int x1, int y1);

// Saves the settings of a native installation in its folder, as loaded
// there and changed by `edit`; what failed, or "".
std::string editSettings(const std::filesystem::path& dir, const std::function<void(config::Config&)>& edit);

// Writes the settings of a native installation in its folder.
std::string writeSettings(const std::filesystem::path& dir, const std::string& id, const std::string& name,
                          const std::string& url, const std::string& password);

}  // namespace talvo::app::assembly::e2e

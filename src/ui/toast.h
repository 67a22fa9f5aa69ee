// Toasts: short one-line notifications in coloured boxes stacked at the
// lower right corner of the window, over every screen.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread_rules.h"
#include "ui/color.h"
#include "ui/font.h"
#include "ui/surface.h"

namespace talvo::ui {

enum toastLevel : int { Info = 0, Success = 1, Warn = 2, Error = 3 };

// The box colour of a level (the same in both themes).
Color toastColor(toastLevel l);

struct toast {
  std::string msg;
  toastLevel level = Info;
  base::Clock::TimePoint created;
  std::chrono::nanoseconds dur = std::chrono::seconds(4);
  uint64_t seq = 0;  // the push's number, which tells the toasts apart
};

// The text on lines at most `width` wide, broken between words, at most
// `lines` of them; a word wider than a line, or the last line when text was
// left out, ends cut with "…".
std::string fitLines(const Face& face, std::string_view text, float width, int lines);

// The process's toast list: any task pushes, the game loop prunes and draws.
// Its lock is the innermost lock of the program: it is never held while
// another lock is taken.
class toastManager {
 public:
  static constexpr size_t kMax = 5;

  explicit toastManager(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // Appends a toast made now with a life of 4 s; keeps the 5 newest.
  void push(std::string msg, toastLevel level);
  void Info(std::string msg) { push(std::move(msg), toastLevel::Info); }
  void Success(std::string msg) { push(std::move(msg), toastLevel::Success); }
  void Warn(std::string msg) { push(std::move(msg), toastLevel::Warn); }
  void Error(std::string msg) { push(std::move(msg), toastLevel::Error); }
  // Removes the toasts whose age has reached their life.
  void update();
  // Draws the list at the lower right corner of the surface, at the UI scale
  // (the face's, which is always the same one): each toast's text inside its
  // box, which widens for a longer line up to the surface's width less the
  // margins and takes up to three lines beyond that. The lock is held only to
  // copy the list: a toast's text is laid out once per face and line width,
  // and drawn, outside it.
  void draw(Surface& s, const Face& face);
  // A copy of the list, oldest first.
  std::vector<toast> snapshot() const;

  // The opacity (0..232) of a toast of this age and life.
  static int opacity(std::chrono::nanoseconds age, std::chrono::nanoseconds dur);

 private:
  // A toast as draw shows it: its text laid out in the box with `face` for a
  // line of `cutFor` pixels.
  struct shown {
    uint64_t seq = 0;
    toastLevel level = toastLevel::Info;
    base::Clock::TimePoint created;
    std::chrono::nanoseconds dur{};
    std::string msg, cut;
    std::optional<const Face::Impl*> face;  // the face of `cut`, once cut
    float cutFor = -1;
  };

  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::vector<toast> toasts_;  // [mu_]
  uint64_t pushed_ = 0;        // [mu_]
  // The toasts of the last draw, oldest first; the game loop's alone.
  std::array<shown, kMax> shown_;
  size_t nShown_ = 0;
};

}  // namespace talvo::ui

#include "ui/toast.h"

#include <algorithm>
#include <cmath>

#include "ui/game.h"
#include "ui/widget.h"

namespace talvo::ui {

Color toastColor(toastLevel l) {
  switch (l) {
    case toastLevel::Success: return {40, 167, 69, 255};
    case toastLevel::Warn: return {253, 126, 20, 255};
    case toastLevel::Error: return {220, 53, 69, 255};
    default: return {30, 111, 217, 255};
  }
}

void toastManager::push(std::string msg, toastLevel level) {
  toast t{std::move(msg), level, clock_.Now(), std::chrono::seconds(4)};
  {
    std::lock_guard l(mu_);
    t.seq = ++pushed_;
    toasts_.push_back(std::move(t));
    if (toasts_.size() > kMax) toasts_.erase(toasts_.begin(), toasts_.end() - kMax);
  }
  // Outside the toast lock, which is the innermost lock: this takes SDL's.
  RequestRedraw();
}

void toastManager::update() {
  auto now = clock_.Now();
  bool shown = false;
  {
    std::lock_guard l(mu_);
    size_t before = toasts_.size();
    std::erase_if(toasts_, [&](const toast& t) { return now - t.created >= t.dur; });
    shown = before > 0;
  }
  // Toasts fade: while any is shown (or one just went), every frame differs.
  if (shown) RequestRedraw();
}

std::vector<toast> toastManager::snapshot() const {
  std::lock_guard l(mu_);
  return toasts_;
}

int toastManager::opacity(std::chrono::nanoseconds age, std::chrono::nanoseconds dur) {
  using namespace std::chrono;
  if (age <= dur - seconds(1)) return 232;
  long long left = (dur - age).count();
  long long v = 232 * left / duration_cast<nanoseconds>(seconds(1)).count();
  return static_cast<int>(std::max(v, 0LL));
}

void toastManager::draw(Surface& s, const Face& face) {
  const float W = static_cast<float>(s.Width()), H = static_cast<float>(s.Height());
  auto now = clock_.Now();
  // The list as it stands; a toast already shown keeps its cut text, a new
  // one brings a copy of its own.
  std::array<shown, kMax> next;
  size_t n = 0;
  {
    std::lock_guard l(mu_);
    for (const toast& t : toasts_) {
      if (n == kMax) break;
      shown& d = next[n++];
      const auto last = shown_.begin() + static_cast<std::ptrdiff_t>(nShown_);
      if (auto old = std::find_if(shown_.begin(), last, [&](const shown& o) { return o.seq == t.seq; }); old != last)
        d = std::move(*old);
      else
        d.msg = t.msg;
      d.seq = t.seq;
      d.level = t.level;
      d.created = t.created;
      d.dur = t.dur;
    }
  }
  shown_ = std::move(next);
  nShown_ = n;
  const bool report = ReportingRects();
  std::vector<WidgetRect> rects;
  float y = H - 52;
  for (size_t i = n; i-- > 0;) {
    shown& t = shown_[i];
    if (t.face != face.impl()) {
      // Cut to the box's width less its margins.
      t.cut = CutLines(face, t.msg, 300);
      t.face = face.impl();
    }
    int a = opacity(now - t.created, t.dur);
    Color box = toastColor(t.level);
    box.a = static_cast<uint8_t>(a);
    s.FillRect(W - 332, y, 320, 40, box, true);
    // White at the box's opacity, inside the box whatever the face's size:
    // 10 from its top, less when the line would reach past its bottom.
    const float top = std::clamp(std::floor(40 - face.LineHeight()), 0.f, 10.f);
    s.DrawText(face, t.cut, W - 322, y + top, Color{255, 255, 255, static_cast<uint8_t>(a)});
    if (report) {
      const int x0 = static_cast<int>(W - 332), y0 = static_cast<int>(y);
      rects.push_back({"toast", "", t.msg, base::Rect{{x0, y0}, {x0 + 320, y0 + 40}}});
    }
    y -= 46;
  }
  if (report) ReportToastRects(rects);
}

}  // namespace talvo::ui

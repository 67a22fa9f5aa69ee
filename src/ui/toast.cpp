/*
 * Keeps a short list of timed messages and draws them stacked up from the lower right corner. push
 * adds to the list, update drops what has expired, and draw copies the list under the lock and
 * then lays out and paints without it. The laid-out text is cached between frames in shown_, which
 * draw changes outside the lock, so draw must not run on two threads at once.
 */
#include "ui/toast.h"

#include <algorithm>
#include <cmath>

#include "ui/game.h"
#include "ui/theme.h"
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
    // The number identifies a toast, so that draw can find its cached text again even after older
    // ones are gone.
    t.seq = ++pushed_;
    toasts_.push_back(std::move(t));
    // Drops the oldest, at the front, and keeps the newest kMax.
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
    // Counted before the erase, so the frame that removes the last toast is drawn too.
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

// Full opacity of 232 until the last second, then linear: with 4 s, an age of 3.5 s gives 116 and
// 4 s gives 0. A toast past its end but not yet removed stays at 0.
int toastManager::opacity(std::chrono::nanoseconds age, std::chrono::nanoseconds dur) {
  using namespace std::chrono;
  if (age <= dur - seconds(1)) return 232;
  long long left = (dur - age).count();
  long long v = 232 * left / duration_cast<nanoseconds>(seconds(1)).count();
  return static_cast<int>(std::max(v, 0LL));
}

// Fills lines word by word; blanks and line breaks in the text all count as one space. A word too
// wide for a line still gets its own, and CutLines has the last say on width.
std::string fitLines(const Face& face, std::string_view text, float width, int lines) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::string out, line;
  int n = 0;
  bool left = false;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Only blanks were left, so there is no further word.
    if (i == start) break;
    const std::string_view word = text.substr(start, i - start);
    if (line.empty()) {
      line = word;
      continue;
    }
    std::string longer = line + ' ' + std::string(word);
    if (face.Measure(longer).w <= width) {
      line = std::move(longer);
      continue;
    }
    out += (n ? "\n" : "") + line;
    line = word;
    // A word is still waiting here, so the text does not fit: that word is dropped and the
    // ellipsis marks the cut.
    if (++n == lines) {
      left = true;
      line.clear();
      break;
    }
  }
  if (!line.empty()) out += (n ? "\n" : "") + line;
  if (left) out += "…";
  return CutLines(face, out, width);
}

void toastManager::draw(Surface& s, const Face& face) {
  const float W = static_cast<float>(s.Width()), H = static_cast<float>(s.Height());
  // Sizes at the UI scale, as the face's.
  const float margin = static_cast<float>(sc(12)), pad = static_cast<float>(sc(10)), gap = static_cast<float>(sc(6));
  // minW is held to maxW, as std::clamp below needs its bounds in order: a 300 wide window at
  // scale 1 gives 276 for both.
  const float maxW = std::max(1.f, W - 2 * margin), minW = std::min(static_cast<float>(sc(320)), maxW);
  const float minH = static_cast<float>(sc(40)), padV = static_cast<float>(sc(8));
  const float line = maxW - 2 * pad;
  auto now = clock_.Now();
  // The list as it stands; a toast already shown keeps its laid-out text, a
  // new one brings a copy of its own.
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
  // Replaced after the search, which still needed the old entries.
  shown_ = std::move(next);
  nShown_ = n;
  const bool report = ReportingRects();
  std::vector<WidgetRect> rects;
  float bottom = H - margin;
  // From the newest, at the bottom, up to the oldest.
  for (size_t i = n; i-- > 0;) {
    shown& t = shown_[i];
    // Text is laid out again only for a new toast, another face or another line width.
    if (t.face != face.impl() || t.cutFor != line) {
      t.cut = fitLines(face, t.msg, line, 3);
      t.face = face.impl();
      t.cutFor = line;
    }
    const TextSize ts = face.Measure(t.cut);
    const float boxW = std::clamp(std::ceil(ts.w) + 2 * pad, minW, maxW);
    const float boxH = std::max(minH, std::ceil(ts.h) + 2 * padV);
    const float x = W - margin - boxW, y = bottom - boxH;
    int a = opacity(now - t.created, t.dur);
    Color box = toastColor(t.level);
    box.a = static_cast<uint8_t>(a);
    s.FillRect(x, y, boxW, boxH, box, true);
    // White at the box's opacity, its lines centred in the box.
    s.DrawText(face, t.cut, x + pad, y + std::round((boxH - ts.h) / 2), Color{255, 255, 255, static_cast<uint8_t>(a)});
    if (report) {
      const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
      rects.push_back({"toast", "", t.cut, base::Rect{{x0, y0}, {x0 + static_cast<int>(boxW), y0 + static_cast<int>(boxH)}}});
    }
    bottom = y - gap;
  }
  if (report) ReportToastRects(rects);
}

}  // namespace talvo::ui

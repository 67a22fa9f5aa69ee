/*
 * Holds the process-wide UI scale and builds scaled widgets from palettes and base sizes.
 * initUIScale fixes the scale that sc and scf apply, while geomScale keeps following the monitor
 * for the drawing surface. newTheme takes its font sizes from the scale at that moment, and the
 * factories scale theirs as each widget is made, so a later change of scale reaches neither.
 * Monitor, work area and clock are read through replaceable functions that share one mutex.
 */
#include "ui/theme.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>

#include "ui/game.h"

namespace talvo::ui {

namespace {

// Written only by initUIScale. It can be below 1, where sc and scf leave sizes as they are.
double g_ui_scale = 1;
bool g_hidpi = false;
// The last good surface scale, stored as the bits of a double, and the time in nanoseconds of the
// last attempt to read it.
std::atomic<uint64_t> g_geom_v{std::bit_cast<uint64_t>(1.0)};
std::atomic<int64_t> g_geom_at{0};

// Guards the three source functions below, not the scale values above.
std::mutex g_seam_mu;
std::function<double()> g_monitor;
std::function<std::optional<WorkArea>()> g_work_area;
std::function<int64_t()> g_clock;

// A replaced clock runs with the seam lock held, so it must not call the setters or monitorScale:
// they take the same non-recursive mutex.
int64_t nowNs() {
  {
    std::lock_guard l(g_seam_mu);
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void setMonitorScaleSource(std::function<double()> f) {
  std::lock_guard l(g_seam_mu);
  g_monitor = std::move(f);
}

void setWorkAreaSource(std::function<std::optional<WorkArea>()> f) {
  std::lock_guard l(g_seam_mu);
  g_work_area = std::move(f);
}

void setScaleClock(std::function<int64_t()> f) {
  std::lock_guard l(g_seam_mu);
  g_clock = std::move(f);
}

// The source is copied under the lock and called after it, so a source may itself call the setters
// without a deadlock.
double monitorScale() {
  std::function<double()> f;
  {
    std::lock_guard l(g_seam_mu);
    f = g_monitor;
  }
  if (f) return f();
  return DeviceScaleFactor();
}

void initUIScale(bool hidpi, base::Point fit) {
  // Reset first, so that hidpi off or a reading of 0 leaves 1 even after an earlier call set
  // another scale.
  g_ui_scale = 1;
  g_hidpi = hidpi;
  double monitor = 0;
  if (hidpi) {
    monitor = monitorScale();
    if (monitor > 0) g_ui_scale = monitor;
  }
  // Only a scale above 1 is ever lowered to fit; a fit with a zero side skips the step.
  if (hidpi && g_ui_scale > 1 && fit.x > 0 && fit.y > 0) {
    std::function<std::optional<WorkArea>()> f;
    {
      std::lock_guard l(g_seam_mu);
      f = g_work_area;
    }
    // With no work area known, the monitor's scale stands.
    if (auto wa = f ? f() : DisplayWorkArea()) g_ui_scale = FitScale(g_ui_scale, fit, *wa);
  }
  // The drawing surface keeps the monitor's pixels, also where the widgets
  // are drawn at a lower scale to fit the display.
  g_geom_v.store(std::bit_cast<uint64_t>(hidpi ? std::max(g_ui_scale, monitor) : g_ui_scale));
  // Starts the one-second wait here, so geomScale does not read the monitor again right after the
  // start.
  g_geom_at.store(nowNs());
}

double geomScale() {
  if (!g_hidpi) return 1;
  int64_t now = nowNs();
  if (now - g_geom_at.load() >= 1'000'000'000) {
    // Stamped before the reading, so a failed one (0 or less) also waits a full second, with the
    // last good value still in use.
    g_geom_at.store(now);
    double m = monitorScale();
    if (m > 0) g_geom_v.store(std::bit_cast<uint64_t>(m));
  }
  double v = std::bit_cast<double>(g_geom_v.load());
  return v > 0 ? v : 1;
}

// At 1.25, 5 becomes 6.75 and so 6, and 18 becomes 23. A scale below 1 does not shrink: at 0.75, 8
// stays 8.
int sc(int n) {
  if (g_ui_scale <= 1) return n;
  return static_cast<int>(n * g_ui_scale + 0.5);
}

// Not rounded, unlike sc: 13 at 1.25 is 16.25.
float scf(float f) {
  if (g_ui_scale <= 1) return f;
  return static_cast<float>(f * g_ui_scale);
}

double uiScale() { return g_ui_scale; }
bool hidpiOn() { return g_hidpi; }

// For {77, 158, 245} and step 20, hover is {97, 178, 255}, with 265 clamped, and pressed is {57,
// 138, 225}. The other images of the set stay unset.
ButtonImage buttonImageFrom(Color c, int step) {
  ButtonImage b;
  b.idle = c;
  b.hover = lighten(c, step);
  b.pressed = darken(c, step);
  return b;
}

theme newTheme(bool dark) {
  const palette& p = dark ? darkPalette : lightPalette;
  theme t;
  t.face = Face(FontStyle::Regular, scf(16));
  t.bold = Face(FontStyle::Bold, scf(16));
  t.big = Face(FontStyle::Bold, scf(30));
  t.mono = Face(FontStyle::Regular, scf(22));
  t.small = Face(FontStyle::Regular, scf(13));
  t.faceSm = Face(FontStyle::Regular, scf(14));
  // Takes the palette's text colour, so in the light palette this field is dark.
  t.white = p.textCol;
  t.dim = p.dimCol;
  t.accent = p.accent;
  t.online = p.online;
  t.offline = p.offline;
  t.bg = p.bg;
  t.panelBg = p.panelBg;
  t.barBg = p.barBg;
  t.sideBg = p.sideBg;
  t.sideFg = p.sideFg;
  t.danger = p.danger;
  t.warn = p.warn;
  t.btnImg = buttonImageFrom(p.accent, 20);
  t.btnGrayImg = buttonImageFrom(p.inputBg, 10);
  t.btnTabImg = buttonImageFrom(p.tabBg, 15);
  t.btnDangerImg = buttonImageFrom(p.danger, 20);
  // Real white, for labels on the accent, tab and danger sets in both palettes. The gray set is
  // built on inputBg, so its label follows textCol instead.
  const Color white{255, 255, 255, 255};
  t.btnTextCol.idle = white;
  t.btnGrayText.idle = p.textCol;
  t.btnTabText.idle = white;
  t.btnDangerTxt.idle = white;
  t.inputImg.idle = p.inputBg;
  t.inputImg.disabled = darken(p.inputBg, 10);
  t.inputCol = TextInputColor{p.textCol, p.dimCol, p.textCol, p.dimCol};
  return t;
}

std::shared_ptr<Text> theme::text(const std::string& s, const Face& f, Color c) const {
  return std::make_shared<Text>(s, f, c);
}

// The icon is asked for at 18 whatever the scale, while the button's side scales: 32 at 1.25 is
// 40. An empty icon function leaves the graphic unset.
std::shared_ptr<Button> theme::iconButton(const IconFunc& icon, std::function<void()> onClick) const {
  ButtonOptions o;
  o.image = btnGrayImg;
  if (icon) o.graphic = icon(18, white);
  o.on_click = std::move(onClick);
  auto b = std::make_shared<Button>(std::move(o));
  b->SetMinSize(sc(32), sc(32));
  return b;
}

// The insets go through sc one by one: 8 and 18 at 1.25 give 10 and 23.
std::shared_ptr<Button> theme::buttonImg(const std::string& label, const ButtonImage& img, const ButtonTextColor& col,
                                         std::function<void()> onClick) const {
  ButtonOptions o;
  o.image = img;
  o.text = label;
  o.face = face;
  o.text_color = col;
  o.text_insets = Insets{sc(8), sc(18), sc(18), sc(8)};
  o.on_click = std::move(onClick);
  return std::make_shared<Button>(std::move(o));
}

// Same build as buttonImg with the 14 face and tighter insets: 5 and 12 at 1.25 give 6 and 15.
std::shared_ptr<Button> theme::buttonImgCompact(const std::string& label, const ButtonImage& img,
                                                const ButtonTextColor& col, std::function<void()> onClick) const {
  ButtonOptions o;
  o.image = img;
  o.text = label;
  o.face = faceSm;
  o.text_color = col;
  o.text_insets = Insets{sc(5), sc(12), sc(12), sc(5)};
  o.on_click = std::move(onClick);
  return std::make_shared<Button>(std::move(o));
}

// This and the next five wrappers pair an image set with the text colour made for it.
std::shared_ptr<Button> theme::button(const std::string& l, std::function<void()> f) const {
  return buttonImg(l, btnImg, btnTextCol, std::move(f));
}
std::shared_ptr<Button> theme::buttonSecondary(const std::string& l, std::function<void()> f) const {
  return buttonImg(l, btnGrayImg, btnGrayText, std::move(f));
}
std::shared_ptr<Button> theme::buttonDanger(const std::string& l, std::function<void()> f) const {
  return buttonImg(l, btnDangerImg, btnDangerTxt, std::move(f));
}
std::shared_ptr<Button> theme::buttonCompact(const std::string& l, std::function<void()> f) const {
  return buttonImgCompact(l, btnImg, btnTextCol, std::move(f));
}
std::shared_ptr<Button> theme::buttonSecondaryCompact(const std::string& l, std::function<void()> f) const {
  return buttonImgCompact(l, btnGrayImg, btnGrayText, std::move(f));
}
std::shared_ptr<Button> theme::buttonTabCompact(const std::string& l, std::function<void()> f) const {
  return buttonImgCompact(l, btnTabImg, btnTabText, std::move(f));
}

// The label is written at creation and on a click only, so a change of the bool elsewhere does not
// show until then.
std::shared_ptr<Button> theme::toggleCompact(const std::string& label, bool* value) const {
  auto text = [label](bool v) { return label + (v ? ": ON" : ": OFF"); };
  // Made without a handler, since the handler needs the button to exist.
  auto b = buttonSecondaryCompact(text(*value), nullptr);
  // The button keeps this handler; a shared_ptr in it would make the button own itself and never
  // be freed.
  std::weak_ptr<Button> wb = b;
  b->SetOnClick([wb, value, text] {
    *value = !*value;
    if (auto p = wb.lock()) p->SetText(text(*value));
  });
  return b;
}

std::shared_ptr<Button> theme::cycleCompact(const std::string& label, std::vector<std::string> options,
                                            int* index) const {
  // One list shared by the label function and the click handler, alive as long as either.
  auto opts = std::make_shared<std::vector<std::string>>(std::move(options));
  auto text = [label, opts](int i) {
    if (opts->empty()) return label + ": ";
    if (i < 0 || i >= static_cast<int>(opts->size())) i = 0;
    return label + ": " + (*opts)[static_cast<size_t>(i)];
  };
  auto b = buttonSecondaryCompact(text(*index), nullptr);
  std::weak_ptr<Button> wb = b;
  b->SetOnClick([wb, index, opts, text] {
    // Adding n brings a negative remainder back into range: with 6 options, -5 gives -4 and then
    // 2, 5 wraps to 0, and 9 gives 4.
    int n = static_cast<int>(opts->size());
    // An empty list leaves the index alone and avoids a division by zero.
    if (n == 0) return;
    // The index may be outside the list (shown as the first option).
    *index = ((*index + 1) % n + n) % n;
    if (auto p = wb.lock()) p->SetText(text(*index));
  });
  return b;
}

// minWidth is a base size and is scaled here. The hook gets the input once its options and minimum
// size are set.
std::shared_ptr<TextInput> theme::input(const std::string& placeholder, int minWidth, bool masked,
                                        std::function<void(const std::string&)> onSubmit) const {
  TextInputOptions o;
  o.placeholder = placeholder;
  o.face = face;
  o.color = inputCol;
  o.image = inputImg;
  o.padding = Insets::All(sc(8));
  o.secure = masked;
  o.on_submit = std::move(onSubmit);
  auto in = std::make_shared<TextInput>(std::move(o));
  in->SetMinSize(sc(minWidth), 0);
  if (register_) register_(in);
  return in;
}

// Has no submit handler, but still goes through the register_ hook.
std::shared_ptr<TextInput> theme::inputCompact(const std::string& placeholder, int minWidth, bool masked) const {
  TextInputOptions o;
  o.placeholder = placeholder;
  o.face = faceSm;
  o.color = inputCol;
  o.image = inputImg;
  o.padding = Insets::All(sc(5));
  o.secure = masked;
  auto in = std::make_shared<TextInput>(std::move(o));
  in->SetMinSize(sc(minWidth), 0);
  if (register_) register_(in);
  return in;
}

// spacing is a base size; the children are added in the order given.
std::shared_ptr<Container> theme::col(int spacing, std::vector<std::shared_ptr<Widget>> children) const {
  auto c = std::make_shared<Container>(RowLayout{true, sc(spacing), {}});
  for (auto& w : children) c->AddChild(std::move(w));
  return c;
}

std::shared_ptr<Container> theme::row(int spacing, std::vector<std::shared_ptr<Widget>> children) const {
  auto c = std::make_shared<Container>(RowLayout{false, sc(spacing), {}});
  for (auto& w : children) c->AddChild(std::move(w));
  return c;
}

// Starts with the title alone; the caller adds the rest below it.
std::shared_ptr<Container> theme::card(const std::string& title) const {
  auto c = std::make_shared<Container>(RowLayout{true, sc(10), Insets::All(sc(20))}, panelBg);
  c->SetMinSize(sc(320), 0);
  c->AddChild(text(title, bold, dim));
  return c;
}

}  // namespace talvo::ui

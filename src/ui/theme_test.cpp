/*
 * Checks the scale rules, the palettes and the widget factories through the public functions of
 * the theme. The scale and its sources are globals, so tests that change them put them back,
 * mostly through ScaleScope, and the others rely on finding scale 1. A fake clock and monitor make
 * the timing of geomScale exact. Expected values are written out as numbers, so a change of a base
 * size, a step or the rounding shows up here.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

namespace talvo::ui {
namespace {

// Sets the UI scale from a monitor of the given scale, and restores 1 after.
class ScaleScope {
 public:
  // The monitor's value is captured by copy, so the source stays valid as long as it is installed.
  ScaleScope(bool hidpi, double monitor) {
    setMonitorScaleSource([monitor] { return monitor; });
    initUIScale(hidpi);
  }
  // initUIScale(false) puts the scale back to 1 and turns hidpi off; the real monitor and clock
  // come back after it.
  ~ScaleScope() {
    setMonitorScaleSource([] { return 1.0; });
    initUIScale(false);
    setMonitorScaleSource(nullptr);
    setScaleClock(nullptr);
  }
};

// Covers rounding both ways at 1.1 (5.5 goes to 6, 3.3 to 3), and the cases that leave sizes
// alone: a scale of 1 or less, no monitor, and hidpi off.
TEST(Scale, ScAndScf) {
  struct Case {
    bool hidpi;
    double monitor;
    int n;
    int sc;
    float f;
    float scf;
  };
  const Case cases[] = {
      {true, 1.25, 8, 10, 16, 20.0f},   {true, 1.25, 320, 400, 13, 16.25f}, {true, 1.25, 60, 75, 30, 37.5f},
      {true, 1.5, 8, 12, 13, 19.5f},    {true, 1.5, 320, 480, 16, 24},      {true, 1.5, 60, 90, 22, 33},
      {true, 1.1, 5, 6, 14, 15.4f},     {true, 1.1, 3, 3, 12, 13.2f},       {true, 2, 32, 64, 12, 24},
      {true, 0.75, 8, 8, 16, 16},       {true, 0, 8, 8, 16, 16},            {false, 1.5, 8, 8, 16, 16},
      {false, 2, 320, 320, 13, 13},     {true, 1, 60, 60, 16, 16},
  };
  // A new scope per case, so that no scale carries over to the next.
  for (const auto& c : cases) {
    ScaleScope s(c.hidpi, c.monitor);
    SCOPED_TRACE(::testing::Message() << c.hidpi << " " << c.monitor << " " << c.n);
    EXPECT_EQ(sc(c.n), c.sc);
    EXPECT_FLOAT_EQ(scf(c.f), c.scf);
  }
}

// Unlike sc, uiScale reports a scale below 1 as it is (0.8); only a reading of 0 falls back to 1.
TEST(Scale, UiScaleFromTheMonitorOnlyWithHidpi) {
  struct Case {
    bool hidpi;
    double monitor;
    double ui;
  };
  const Case cases[] = {{true, 1.5, 1.5}, {false, 1.5, 1}, {true, 0, 1}, {true, 0.8, 0.8}};
  for (const auto& c : cases) {
    ScaleScope s(c.hidpi, c.monitor);
    EXPECT_DOUBLE_EQ(uiScale(), c.ui);
    EXPECT_EQ(hidpiOn(), c.hidpi);
  }
}

TEST(Scale, GeomScaleReadsTheMonitorAtMostOnceASecond) {
  int64_t now = 1'000'000'000'000;
  double monitor = 0;  // no monitor known at start
  int reads = 0;
  // Set before initUIScale, so the first time stamp comes from the fake clock. Against a real time
  // stamp, the difference would be negative and geomScale would not read again.
  setScaleClock([&] { return now; });
  setMonitorScaleSource([&] {
    reads++;
    return monitor;
  });
  // The first reading, which gives 0: both scales stay 1.
  initUIScale(true);
  EXPECT_DOUBLE_EQ(uiScale(), 1);
  EXPECT_DOUBLE_EQ(geomScale(), 1);
  monitor = 1.5;
  // One nanosecond short of a second since the start, so the new 1.5 is not seen yet.
  now += 999'999'999;
  EXPECT_DOUBLE_EQ(geomScale(), 1) << "read again before a second passed";
  // Exactly one second: the comparison is >=, so this is enough to read again.
  now += 1;
  EXPECT_DOUBLE_EQ(geomScale(), 1.5);
  // Remembers the count, to show that the call half a second later does not touch the monitor at
  // all.
  int r = reads;
  now += 500'000'000;
  monitor = 2;
  EXPECT_DOUBLE_EQ(geomScale(), 1.5);
  EXPECT_EQ(reads, r);
  // The two halves add up to a full second since the last reading, so 2 comes through.
  now += 500'000'000;
  EXPECT_DOUBLE_EQ(geomScale(), 2);
  monitor = 0;  // a failed reading keeps the last one
  now += 1'000'000'000;
  EXPECT_DOUBLE_EQ(geomScale(), 2);
  EXPECT_DOUBLE_EQ(uiScale(), 1) << "widget sizes keep the scale of the start";
  // With hidpi off, geomScale returns 1 before it looks at the clock or the stored value.
  initUIScale(false);
  EXPECT_DOUBLE_EQ(geomScale(), 1);
  // Both sources refer to locals of this test, so they must be gone before it returns.
  setScaleClock(nullptr);
  setMonitorScaleSource(nullptr);
}

// Only the colour channels move, and alpha stays: 249 + 10 stops at 255 while the alpha of 200 is
// kept. An amount of 300 drives every channel to its limit.
TEST(Colours, LightenAndDarkenClampEachChannel) {
  struct Case {
    Color c;
    int amt;
    Color light, dark;
  };
  const Case cases[] = {
      {{249, 10, 100, 200}, 10, {255, 20, 110, 200}, {239, 0, 90, 200}},
      {{5, 5, 5, 255}, 15, {20, 20, 20, 255}, {0, 0, 0, 255}},
      {{0, 255, 128, 0}, 0, {0, 255, 128, 0}, {0, 255, 128, 0}},
      {{100, 100, 100, 255}, 300, {255, 255, 255, 255}, {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lighten(c.c, c.amt), c.light);
    EXPECT_EQ(darken(c.c, c.amt), c.dark);
  }
  EXPECT_EQ(clampByte(-1), 0);
  EXPECT_EQ(clampByte(256), 255);
  EXPECT_EQ(clampByte(77), 77);
}

// Steps are 20 for primary and danger, 10 for secondary and 15 for tab. In the light secondary
// set, 244 becomes 254 but 246 stops at 255.
TEST(Theme, ButtonImageSetsOfBothPalettes) {
  struct Case {
    const char* name;
    bool dark;
    // A pointer to member, so that each row names the image set it checks.
    ButtonImage theme::*set;
    Color idle, hover, pressed;
  };
  const Case cases[] = {
      {"primary", false, &theme::btnImg, {30, 111, 217, 255}, {50, 131, 237, 255}, {10, 91, 197, 255}},
      {"primary", true, &theme::btnImg, {77, 158, 245, 255}, {97, 178, 255, 255}, {57, 138, 225, 255}},
      {"secondary", false, &theme::btnGrayImg, {244, 246, 249, 255}, {254, 255, 255, 255}, {234, 236, 239, 255}},
      {"secondary", true, &theme::btnGrayImg, {37, 46, 61, 255}, {47, 56, 71, 255}, {27, 36, 51, 255}},
      {"tab", false, &theme::btnTabImg, {20, 91, 184, 255}, {35, 106, 199, 255}, {5, 76, 169, 255}},
      {"tab", true, &theme::btnTabImg, {26, 68, 128, 255}, {41, 83, 143, 255}, {11, 53, 113, 255}},
      {"danger", false, &theme::btnDangerImg, {220, 53, 69, 255}, {240, 73, 89, 255}, {200, 33, 49, 255}},
      {"danger", true, &theme::btnDangerImg, {240, 80, 96, 255}, {255, 100, 116, 255}, {220, 60, 76, 255}},
  };
  theme light = newTheme(false), dark = newTheme(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.dark ? " dark" : " light"));
    const ButtonImage& b = (c.dark ? dark : light).*c.set;
    EXPECT_EQ(b.idle, c.idle);
    EXPECT_EQ(b.hover, c.hover);
    EXPECT_EQ(b.pressed, c.pressed);
    // buttonImageFrom fills three images; these two must stay unset.
    EXPECT_FALSE(b.disabled);
    EXPECT_FALSE(b.pressed_hover);
  }
}

// The font sizes expected here are the base sizes, so this test needs the scale to be 1.
TEST(Theme, FieldsFromThePalette) {
  for (bool darkMode : {false, true}) {
    const palette& p = darkMode ? darkPalette : lightPalette;
    theme t = newTheme(darkMode);
    EXPECT_EQ(t.white, p.textCol);
    EXPECT_EQ(t.dim, p.dimCol);
    EXPECT_EQ(t.bg, p.bg);
    EXPECT_EQ(t.sideFg, p.sideFg);
    EXPECT_EQ(t.btnTextCol.idle, (Color{255, 255, 255, 255}));
    // Only the idle text colour is set by newTheme.
    EXPECT_FALSE(t.btnTextCol.hover);
    EXPECT_EQ(t.btnGrayText.idle, p.textCol);
    EXPECT_EQ(t.inputImg.idle, p.inputBg);
    EXPECT_EQ(t.inputImg.disabled, darken(p.inputBg, 10));
    EXPECT_EQ(t.inputCol.disabled_caret, p.dimCol);
    EXPECT_FLOAT_EQ(t.big.Size(), 30);
    EXPECT_EQ(t.big.Style(), FontStyle::Bold);
    EXPECT_FLOAT_EQ(t.mono.Size(), 22);
    EXPECT_EQ(t.mono.Style(), FontStyle::Regular);
    EXPECT_FLOAT_EQ(t.small.Size(), 13);
    EXPECT_FLOAT_EQ(t.faceSm.Size(), 14);
    EXPECT_FALSE(t.register_);
  }
  EXPECT_EQ(lightPalette.accent, (Color{30, 111, 217, 255}));
  EXPECT_EQ(darkPalette.warn, (Color{253, 158, 52, 255}));
}

// 16 and 13 at 1.5 give 24 and 19.5; the half is kept, as scf does not round.
TEST(Theme, FontSizesFollowScf) {
  ScaleScope s(true, 1.5);
  theme t = newTheme(false);
  EXPECT_FLOAT_EQ(t.face.Size(), 24);
  EXPECT_FLOAT_EQ(t.small.Size(), 19.5f);
  // A larger face measures wider.
  theme base = [] {
    ScaleScope one(false, 1);
    return newTheme(false);
  }();
  // The sizes differ by 24 / 16 = 1.5; asking for 1.4 lets the measured width fall a little short
  // of that.
  EXPECT_GT(t.face.Measure("Conectar").w, base.face.Measure("Conectar").w * 1.4f);
}

TEST(Theme, ToggleCompactLabelsAndFlips) {
  theme t = newTheme(false);
  bool on = false;
  auto b = t.toggleCompact("Modo oscuro", &on);
  EXPECT_EQ(b->GetText(), "Modo oscuro: OFF");
  b->Click();
  EXPECT_TRUE(on);
  EXPECT_EQ(b->GetText(), "Modo oscuro: ON");
  on = false;  // changed elsewhere: the label stays
  EXPECT_EQ(b->GetText(), "Modo oscuro: ON");
  // The click flips the caller's bool, not what the label shows: false becomes true, and the label
  // stays ON.
  b->Click();
  EXPECT_TRUE(on);
}

// With six options, 5 wraps to 0. From 9 the first option is shown, yet a click goes to (9 + 1) %
// 6 = 4, not to the second.
TEST(Theme, CycleCompactWrapsAndShowsTheFirstOutsideTheList) {
  theme t = newTheme(false);
  struct Case {
    int start;
    std::string shown;
    int afterClick;
    std::string shownAfter;
  };
  const Case cases[] = {
      {-1, "Calidad: Ajustar", 0, "Calidad: Ajustar"},
      {0, "Calidad: Ajustar", 1, "Calidad: Auto"},
      {5, "Calidad: Baja", 0, "Calidad: Ajustar"},
      {9, "Calidad: Ajustar", 4, "Calidad: Media"},
  };
  for (const auto& c : cases) {
    // Declared before the button, which keeps a pointer to it.
    int idx = c.start;
    auto b = t.cycleCompact("Calidad", {"Ajustar", "Auto", "Alta", "1920", "Media", "Baja"}, &idx);
    EXPECT_EQ(b->GetText(), c.shown);
    b->Click();
    EXPECT_EQ(idx, c.afterClick);
    EXPECT_EQ(b->GetText(), c.shownAfter);
  }
}

// The button's side goes from 32 to 40 at 1.25, while the icon function is asked for 18 both
// times.
TEST(Theme, IconButtonSizeScalesButNotItsIcon) {
  struct Case {
    double scale;
    int side;
  };
  for (const Case& c : {Case{1, 32}, Case{1.25, 40}}) {
    ScaleScope s(true, c.scale);
    theme t = newTheme(false);
    int asked = 0;
    Color col;
    // The icon function runs inside iconButton, so asked and col are set when it returns.
    auto b = t.iconButton(
        [&](int size, Color cc) {
          asked = size;
          col = cc;
          return Image(size, size);
        },
        nullptr);
    EXPECT_EQ(asked, 18);
    EXPECT_EQ(col, t.white);
    EXPECT_EQ(b->PreferredSize(), (base::Point{c.side, c.side}));
    EXPECT_EQ(b->Options().image.idle, t.btnGrayImg.idle);
  }
}

TEST(Theme, FactoriesSetSizesInsetsAndRegister) {
  ScaleScope s(true, 1.25);
  theme t = newTheme(false);
  std::vector<std::shared_ptr<TextInput>> registered;
  std::string submitted;
  // Made before the hook is set, so it must not be registered later either.
  auto in1 = t.input("ID", 220, false, [&](const std::string& v) { submitted = v; });
  EXPECT_TRUE(registered.empty());
  t.register_ = [&](const std::shared_ptr<TextInput>& i) { registered.push_back(i); };
  auto in2 = t.input("Contraseña", 200, true, nullptr);
  auto in3 = t.inputCompact("Token", 280, true);
  // Both kinds of input go through the hook, in the order they were made.
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0], in2);
  // 220 x 1.25 = 275; the height stays 0.
  EXPECT_EQ(in1->MinSize(), (base::Point{275, 0}));
  EXPECT_EQ(in1->Options().padding, Insets::All(10));
  EXPECT_TRUE(in2->Options().secure);
  // 5 x 1.25 = 6.25, which rounds to 6.
  EXPECT_EQ(in3->Options().padding, Insets::All(6));
  EXPECT_FALSE(in3->Options().on_submit);
  auto b = t.button("Conectar", nullptr);
  // 18 x 1.25 = 22.5, which rounds up to 23.
  EXPECT_EQ(b->Options().text_insets, (Insets{10, 23, 23, 10}));
  auto bc = t.buttonTabCompact("Red", nullptr);
  EXPECT_EQ(bc->Options().text_insets, (Insets{6, 15, 15, 6}));
  EXPECT_EQ(bc->Options().image.idle, t.btnTabImg.idle);
  auto card = t.card("ESTE EQUIPO");
  EXPECT_EQ(card->MinSize(), (base::Point{400, 0}));
  EXPECT_EQ(card->Background(), t.panelBg);
  // A new card holds its title and nothing else.
  ASSERT_EQ(card->Children().size(), 1u);
  auto title = std::dynamic_pointer_cast<Text>(card->Children()[0]);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->GetColor(), t.dim);
  EXPECT_EQ(title->GetFace().Style(), FontStyle::Bold);
  auto c = t.col(16, {t.text("a", t.face, t.white), t.text("b", t.face, t.white)});
  // 16 x 1.25 = 20: the spacing is scaled as well.
  EXPECT_EQ(std::get<RowLayout>(c->GetLayout()).spacing, 20);
  EXPECT_TRUE(std::get<RowLayout>(c->GetLayout()).vertical);
}

}  // namespace
}  // namespace talvo::ui

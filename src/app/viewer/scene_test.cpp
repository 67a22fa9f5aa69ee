// The viewer scene's arithmetic and input capture, driven tick by tick.
#include "app/viewer/scene.h"

#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

#include "app/viewer/draw.h"
#include "base/clock.h"

namespace talvo::input {
void PrintTo(const Event& e, std::ostream* os) { *os << Encode(e); }
}  // namespace talvo::input

namespace talvo::app::viewer {
namespace {

using namespace std::chrono_literals;
using input::Event;

// Presses of `keys` within one tick, in that order.
std::vector<TickInput::KeyChange> downs(std::initializer_list<keymap::Key> keys) {
  std::vector<TickInput::KeyChange> v;
  for (auto k : keys) v.push_back({k, true});
  return v;
}

TEST(FitTransformTest, Cases) {
  struct Case {
    int vw, vh, fw, fh;
    double zoom, panX, panY;
    double scale, offX, offY;
  };
  const Case kCases[] = {
      {1920, 1083, 1920, 1080, 1, 0, 0, 1, 0, 2},        // 1.5 rounds away from zero
      {1918, 1080, 1920, 1080, 1, 0, 0, 1, -1, 0},       // within 4 px: drawn 1:1, one pixel cut each side
      {1912, 1080, 1920, 1080, 1, 0, 0, 1912.0 / 1920, 0, (1080 - 1080 * (1912.0 / 1920)) / 2},
      {1920, 1080, 1280, 720, 1, 0, 0, 1.5, 0, 0},       // upscaled
      {1000, 1000, 1920, 1080, 1, 0, 0, 1000.0 / 1920, 0, (1000 - 1080 * (1000.0 / 1920)) / 2},  // letterbox
      {960, 540, 1920, 1080, 2, 0, 0, 1, -480, -270},    // zoom 2 of a half-size fit: 1:1 around the centre
      {960, 540, 1920, 1080, 1, 10, -5, 0.5, 10, -5},    // pan moves the picture
      {800, 600, 0, 0, 1, 3, 4, 1, 3, 4},                // no frame
  };
  for (const auto& c : kCases) {
    const auto t = fitTransform(c.vw, c.vh, c.fw, c.fh, c.zoom, c.panX, c.panY);
    SCOPED_TRACE(::testing::Message() << c.vw << "x" << c.vh << " frame " << c.fw << "x" << c.fh);
    EXPECT_DOUBLE_EQ(t.scale, c.scale);
    EXPECT_NEAR(t.offX, c.offX, 1e-9);
    EXPECT_NEAR(t.offY, c.offY, 1e-9);
  }
}

TEST(FitWidthTest, Cases) {
  struct Case {
    int vw, vh, tw, th, want;
  };
  const Case kCases[] = {
      {1000, 700, 1920, 1080, 1000}, {1003, 700, 1920, 1080, 1000}, {1004, 700, 1920, 1080, 1008},
      {5, 700, 1920, 1080, 8},       {1920, 500, 1920, 1080, 888},  // 500*1920/1080 = 888
      {1003, 700, 0, 0, 1000},       // no frame yet: the window width
      {0, 700, 1920, 1080, 0},       {1000, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(fitWidthFor(c.vw, c.vh, c.tw, c.th), c.want) << c.vw << "x" << c.vh;
}

TEST(QualityTest, IndexOfACap) {
  EXPECT_EQ(qualityIndexOf(-2), 0);
  EXPECT_EQ(qualityIndexOf(0), 1);
  EXPECT_EQ(qualityIndexOf(-1), 2);
  EXPECT_EQ(qualityIndexOf(1920), 3);
  EXPECT_EQ(qualityIndexOf(1280), 4);
  EXPECT_EQ(qualityIndexOf(854), 5);
  EXPECT_EQ(qualityIndexOf(1000), 0);  // not in the list: fit to window
}

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_.onInput = [this](const Event& e) { sent_.push_back(e); };
    scene_.onBack = [this] { calls_.push_back("back"); };
    scene_.onQuality = [this](int cap) { calls_.push_back("quality " + std::to_string(cap)); };
    scene_.onScreenshot = [this] { calls_.push_back("screenshot"); };
    scene_.onViewOnly = [this] { calls_.push_back("viewonly"); };
    scene_.onToggleFavorite = [this] { calls_.push_back("favorite"); };
    scene_.onSelectDisplay = [this](int i) { calls_.push_back("display " + std::to_string(i)); };
    scene_.toggleFullscreen = [this] { calls_.push_back("fullscreen"); };
    scene_.reset("100000002");
    scene_.setView(1920, 1080);
    scene_.setQualityIdx(1);  // "Auto": no fit-width messages in the way
  }
  void Frame(int w = 1920, int h = 1080) {
    scene_.setFrame(base::RGBAImage(w, h));
    scene_.setTexSize(w, h);
  }
  // One tick with the pointer at (x, y), away from the toolbar by default.
  std::vector<Event> Tick(TickInput in) {
    sent_.clear();
    EXPECT_TRUE(scene_.Update(in));
    return sent_;
  }
  TickInput At(int x, int y) {
    TickInput in;
    in.mouseX = x;
    in.mouseY = y;
    return in;
  }

  base::FakeClock clock_;
  ViewerScene scene_{&clock_};
  std::vector<Event> sent_;
  std::vector<std::string> calls_;
};

TEST_F(SceneTest, PointerInFramePixelsAndNormalised) {
  struct Case {
    int vw, vh, fw, fh;
    int px, py;
    int x, y, nx, ny;
  };
  const Case kCases[] = {
      {1920, 1080, 1920, 1080, 1919, 1079, 1919, 1079, 65501, 65474},  // right edge at 1:1
      {1920, 1080, 1920, 1080, 1920, 1080, 1919, 1079, 65535, 65535},  // fx = width
      {1920, 1080, 1920, 1080, 0, 500, 0, 500, 0, 30340},
      // 1280x720 frame letterboxed in a square window: scale 0.78125, bars above and below.
      {1000, 1000, 1280, 720, 0, 218, 0, 0, 0, 0},                  // top-left corner of the picture
      {1000, 1000, 1280, 720, 999, 781, 1278, 719, 65469, 65506},   // bottom-right corner
      {1000, 1000, 1280, 720, -10, 0, 0, 0, 0, 0},                  // left of and above the picture: held to the edge
      {1000, 1000, 1280, 720, 999, 999, 1278, 719, 65469, 65535},   // in the bottom bar
      // Pillarbox: 4:3 frame in a wide window.
      {1600, 900, 1200, 900, 200, 0, 0, 0, 0, 0},
      {1600, 900, 1200, 900, 1399, 899, 1199, 899, 65480, 65462},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.vw << "x" << c.vh << " frame " << c.fw << "x" << c.fh << " at " << c.px
                                      << "," << c.py);
    scene_.reset("p");
    scene_.setView(c.vw, c.vh);
    Frame(c.fw, c.fh);
    scene_.freeToolbar();  // no toolbar in the way
    auto ev = Tick(At(c.px, c.py));
    Event want{.t = input::kMouseMove, .x = c.x, .y = c.y, .nx = c.nx, .ny = c.ny};
    if (c.nx == 0 && c.ny == 0) {
      EXPECT_TRUE(ev.empty());  // the position after reset: nothing changed
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0], want);
    }
  }
}

TEST_F(SceneTest, PointerLeftOfAPillarboxedPictureIsHeldToItsEdge) {
  scene_.setView(1600, 900);
  Frame(1200, 900);  // drawn 1:1 from x = 200
  scene_.freeToolbar();
  Tick(At(700, 450));
  auto ev = Tick(At(190, 450));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (Event{.t = input::kMouseMove, .x = 0, .y = 450, .nx = 0, .ny = 32768}));
  EXPECT_EQ(input::Encode(ev[0]), R"({"t":"mm","y":450,"ny":32768})");  // zeros stay off the wire
  EXPECT_TRUE(Tick(At(185, 450)).empty());  // still the same edge position: no move
}

TEST_F(SceneTest, PanMovesThePictureAndSendsNothing) {
  scene_.setView(960, 540);
  Frame();  // fitted at 0.5
  auto in = At(100, 100);
  in.pressed[kMiddle] = true;
  EXPECT_TRUE(Tick(in).empty());
  EXPECT_TRUE(Tick(At(150, 120)).empty());
  EXPECT_TRUE(Tick(At(200, 140)).empty());
  auto up = At(200, 140);
  up.released[kMiddle] = true;
  // The release is not forwarded either; the pointer's new place is.
  for (const auto& e : Tick(up)) EXPECT_EQ(e.t, input::kMouseMove);
  EXPECT_EQ(scene_.panX(), 100);
  EXPECT_EQ(scene_.panY(), 40);
  // The picture moved 100 px right and 40 down: (200, 140) is frame pixel (200, 200).
  auto ev = Tick(At(201, 141));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].x, 202);
  EXPECT_EQ(ev[0].y, 202);
}

TEST_F(SceneTest, MoveAndClickInOneTickSendMoveThenPress) {
  Frame();
  auto in = At(500, 600);
  in.pressed[kLeft] = true;
  in.pressed[kRight] = true;
  in.released[kRight] = true;
  in.pressed[kMiddle] = false;
  auto ev = Tick(in);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].t, input::kMouseMove);
  EXPECT_EQ(ev[1], (Event{.t = input::kMouseDown, .x = 500, .y = 600, .b = 0, .nx = ev[0].nx, .ny = ev[0].ny}));
  EXPECT_EQ(ev[2].t, input::kMouseDown);
  EXPECT_EQ(ev[2].b, 1);
  EXPECT_EQ(ev[3].t, input::kMouseUp);
  EXPECT_EQ(ev[3].b, 1);
  // Back and forward travel as 3 and 4.
  in = At(500, 600);
  in.pressed[kBack] = true;
  in.released[kForward] = true;
  ev = Tick(in);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].b, 3);
  EXPECT_EQ(ev[1].b, 4);
  EXPECT_EQ(ev[1].t, input::kMouseUp);
}

TEST_F(SceneTest, WheelFractionsCarryOver) {
  Frame();
  Tick(At(500, 500));
  struct Step {
    double dy, dx;
    int w, h;  // 0, 0: nothing sent
  };
  const Step kSteps[] = {{0.4, 0, 0, 0}, {0.4, 0, 0, 0}, {0.4, 0, 1, 0},  // 1.2: one step, 0.2 carried
                         {0.7, 0, 0, 0}, {0.2, 0, 1, 0},                 // 0.2 + 0.9 = 1.1
                         {-0.6, 0, 0, 0}, {-0.6, 0, -1, 0},              // 0.1 - 1.2 = -1.1
                         {0, 2.5, 0, 2}, {-3, 0.5, -3, 1}};
  for (const auto& s : kSteps) {
    auto in = At(500, 500);
    in.wheelY = s.dy;
    in.wheelX = s.dx;
    auto ev = Tick(in);
    if (s.w == 0 && s.h == 0) {
      EXPECT_TRUE(ev.empty()) << s.dy << " " << s.dx;
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0], (Event{.t = input::kWheel, .w = s.w, .h = s.h}));
    }
  }
}

// Holds `key` for `ticks` ticks through an InputTracker, as the game loop does.
std::vector<Event> HoldKey(SceneTest* t, ViewerScene& scene, InputTracker& tr, keymap::Key key, int ticks,
                           std::vector<Event>& sent) {
  (void)t;
  std::vector<Event> all;
  tr.Motion(500, 500);
  for (int i = 0; i < ticks; ++i) {
    if (i == 0) tr.KeyDown(key, false);
    else tr.KeyDown(key, true);  // the system's own repeats are ignored
    sent.clear();
    scene.Update(tr.Take());
    all.insert(all.end(), sent.begin(), sent.end());
  }
  tr.KeyUp(key);
  sent.clear();
  scene.Update(tr.Take());
  all.insert(all.end(), sent.begin(), sent.end());
  return all;
}

TEST_F(SceneTest, HeldKeysRepeatUnlessTheyAreModifiers) {
  Frame();
  Tick(At(500, 500));
  InputTracker tr;
  auto ev = HoldKey(this, scene_, tr, SDL_SCANCODE_A, 120, sent_);
  ASSERT_EQ(ev.size(), 18u);  // press, 16 repeats at 60, 64, ... 120, release
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(ev[i], (Event{.t = input::kKeyDown, .k = 65}));
  EXPECT_EQ(ev[17], (Event{.t = input::kKeyUp, .k = 65}));
  ev = HoldKey(this, scene_, tr, SDL_SCANCODE_LSHIFT, 120, sent_);
  EXPECT_EQ(ev, (std::vector<Event>{{.t = input::kKeyDown, .k = 160}, {.t = input::kKeyUp, .k = 160}}));
  EXPECT_TRUE(scene_.heldVKs().empty());
}

// A tick's keys go out as they were typed, whoever gathered them: a dead
// accent typed before each of two letters within one tick stays before each,
// and the host composes both.
TEST_F(SceneTest, KeysOfOneTickGoOutInTheOrderTyped) {
  Frame();
  Tick(At(500, 500));
  const std::vector<Event> want = {
      {.t = input::kKeyDown, .k = 222}, {.t = input::kKeyUp, .k = 222}, {.t = input::kKeyDown, .k = 'E'},
      {.t = input::kKeyUp, .k = 'E'},   {.t = input::kKeyDown, .k = 222}, {.t = input::kKeyUp, .k = 222},
      {.t = input::kKeyDown, .k = 'I'}, {.t = input::kKeyUp, .k = 'I'}};

  ui::Input window;  // as the window layer gathers a tick
  window.cursor_x = window.cursor_y = 500;
  InputTracker tracker;
  tracker.Motion(500, 500);
  for (auto [key, code] : {std::pair{ui::Key::Quote, SDL_SCANCODE_APOSTROPHE}, {ui::Key::E, SDL_SCANCODE_E},
                           {ui::Key::Quote, SDL_SCANCODE_APOSTROPHE}, {ui::Key::I, SDL_SCANCODE_I}}) {
    for (bool down : {true, false}) {
      window.keys.push_back({key, down});
      down ? tracker.KeyDown(code, false) : tracker.KeyUp(code);
    }
  }
  EXPECT_EQ(Tick(FromUI(window)), want);
  EXPECT_EQ(Tick(tracker.Take()), want);
  EXPECT_TRUE(scene_.heldVKs().empty());
}

TEST_F(SceneTest, LosingFocusReleasesHeldKeys) {
  Frame();
  Tick(At(500, 500));
  auto in = At(500, 500);
  in.keys = downs({SDL_SCANCODE_LALT, SDL_SCANCODE_TAB, SDL_SCANCODE_PAUSE});
  auto ev = Tick(in);
  EXPECT_EQ(ev, (std::vector<Event>{{.t = input::kKeyDown, .k = 164}, {.t = input::kKeyDown, .k = 9}}));
  auto away = At(500, 500);
  away.focused = false;
  ev = Tick(away);
  ASSERT_EQ(ev.size(), 2u);
  for (auto& e : ev) EXPECT_EQ(e.t, input::kKeyUp);
  EXPECT_TRUE(scene_.heldVKs().empty());
  EXPECT_TRUE(Tick(away).empty());
}

TEST_F(SceneTest, ResetForgetsHeldKeysWithoutSending) {
  Frame();
  auto in = At(500, 500);
  in.keys = downs({SDL_SCANCODE_B});
  Tick(in);
  scene_.reset("other");
  EXPECT_TRUE(scene_.heldVKs().empty());
  auto away = At(500, 500);
  away.focused = false;
  EXPECT_TRUE(Tick(away).empty());
}

TEST_F(SceneTest, FunctionKeys) {
  Frame();
  Tick(At(500, 500));
  auto in = At(500, 500);
  in.keys = downs({SDL_SCANCODE_F10});
  EXPECT_EQ(Tick(in), (std::vector<Event>{{.t = input::kKeyDown, .k = 17},
                                          {.t = input::kKeyDown, .k = 27},
                                          {.t = input::kKeyUp, .k = 27},
                                          {.t = input::kKeyUp, .k = 17}}));
  // Several in one tick act in the order F11, F9, F10, F7, F12; none is forwarded as a key.
  calls_.clear();
  in.keys = downs({SDL_SCANCODE_F12, SDL_SCANCODE_F7, SDL_SCANCODE_F9, SDL_SCANCODE_F11});
  in.keys.push_back({SDL_SCANCODE_F7, false});
  EXPECT_TRUE(Tick(in).empty());
  EXPECT_EQ(calls_, (std::vector<std::string>{"fullscreen", "quality -1", "favorite", "screenshot"}));
  EXPECT_TRUE(scene_.flag(&ViewerScene::isFavorite));
  // F8 leaves and nothing else happens in that tick.
  calls_.clear();
  in.keys = downs({SDL_SCANCODE_F8, SDL_SCANCODE_F12, SDL_SCANCODE_A});
  EXPECT_TRUE(Tick(in).empty());
  EXPECT_EQ(calls_, std::vector<std::string>{"back"});
}

TEST_F(SceneTest, BeforeTheFirstFrameOnlyFunctionKeysWork) {
  auto in = At(500, 500);
  in.keys = downs({SDL_SCANCODE_A, SDL_SCANCODE_F12});
  in.pressed[kLeft] = true;
  in.wheelY = 3;
  EXPECT_TRUE(Tick(in).empty());
  EXPECT_EQ(calls_, std::vector<std::string>{"screenshot"});
}

TEST_F(SceneTest, ViewOnlyDropsEverythingButFunctionKeys) {
  Frame();
  scene_.buildToolbar(1920, 1);
  auto ctrl = At(700, 700);
  ctrl.keys = downs({SDL_SCANCODE_LCTRL});
  Tick(ctrl);
  // The eye button lights view-only and tells the application; the key held
  // goes up first, as nothing will let it go later.
  const auto eye = scene_.toolbar()[1];
  ASSERT_EQ(eye.icon, ToolIcon::Eye);
  auto click = At(eye.rect.x0, eye.rect.y0);
  click.pressed[kLeft] = true;
  EXPECT_EQ(Tick(click), (std::vector<Event>{{.t = input::kKeyUp, .k = 162}}));
  EXPECT_TRUE(scene_.heldVKs().empty());
  EXPECT_EQ(calls_, std::vector<std::string>{"viewonly"});
  EXPECT_TRUE(scene_.flag(&ViewerScene::viewOnly));
  calls_.clear();
  auto in = At(700, 700);
  in.pressed[kLeft] = true;
  in.keys = downs({SDL_SCANCODE_A, SDL_SCANCODE_F12});
  in.wheelY = 2;
  EXPECT_TRUE(Tick(in).empty());
  EXPECT_EQ(calls_, std::vector<std::string>{"screenshot"});
}

TEST_F(SceneTest, ToolbarButtonsTakeClicksAndWithholdInput) {
  Frame();
  scene_.buildToolbar(1920, 3);
  const auto& tb = scene_.toolbar();
  ASSERT_EQ(tb.size(), 10u);  // three displays, then seven buttons
  const int b = 32, g = 4, W = 10 * b + 9 * g, x0 = (1920 - W) / 2;
  EXPECT_EQ(tb[0].rect, (IRect{x0, 8, x0 + b, 8 + b}));
  EXPECT_EQ(tb[9].rect, (IRect{x0 + 9 * (b + g), 8, x0 + 9 * (b + g) + b, 8 + b}));
  EXPECT_EQ(scene_.toolbarRect(), (IRect{x0 - 8, 4, x0 + W + 8, 8 + b + 8}));
  const std::vector<std::string> want = {"display 0", "display 1", "display 2", "quality -1", "viewonly",
                                         "screenshot", "fullscreen", "", "favorite", "back"};
  for (size_t i = 0; i < tb.size(); ++i) {
    calls_.clear();
    const auto r = scene_.toolbar()[i].rect;
    auto in = At(r.x1 - 1, r.y1 - 1);  // right and bottom edges are outside; one less is in
    in.pressed[kLeft] = true;
    in.keys = downs({SDL_SCANCODE_A});
    EXPECT_TRUE(Tick(in).empty()) << i;
    EXPECT_EQ(calls_, want[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{want[i]}) << i;
  }
  EXPECT_TRUE(scene_.flag(&ViewerScene::presentation));
  EXPECT_TRUE(scene_.flag(&ViewerScene::viewOnly));
  scene_.toolbar()[4].action();  // view-only off again
  // A key pressed over a button is not sent; its release elsewhere is.
  auto over = At(tb[0].rect.x0, tb[0].rect.y0);
  over.keys = downs({SDL_SCANCODE_Q});
  EXPECT_TRUE(Tick(over).empty());
  auto away = At(900, 900);
  away.keys = {{SDL_SCANCODE_Q, false}};
  auto ev = Tick(away);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].t, input::kMouseMove);
  EXPECT_EQ(ev[1], (Event{.t = input::kKeyUp, .k = 81}));
  // With one display there are no display buttons; rebuilt only on change.
  const auto gen = scene_.toolbarGeneration();
  scene_.buildToolbar(1920, 3);
  EXPECT_EQ(scene_.toolbarGeneration(), gen);
  scene_.buildToolbar(1920, 1);
  EXPECT_EQ(scene_.toolbar().size(), 7u);
  EXPECT_FALSE(scene_.toolbar()[0].isDisplay);
}

// However many displays a host announces, the bar and its buttons stay inside
// the surface: the display buttons are as many as fit.
TEST_F(SceneTest, DisplayButtonsAreAsManyAsFitTheSurface) {
  struct Case {
    int sw, n;
    size_t displayButtons;
  };
  const Case kCases[] = {
      {1920, 3, 3}, {1920, 1, 0}, {640, 10, 10}, {640, 11, 10}, {640, 100000, 10}, {1920, 1000, 46}, {300, 5, 1}, {280, 5, 0},
  };
  Frame();
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sw << " px, " << c.n << " displays");
    scene_.buildToolbar(c.sw, c.n);
    const auto& tb = scene_.toolbar();
    const auto displays = static_cast<size_t>(std::count_if(tb.begin(), tb.end(), [](auto& t) { return t.isDisplay; }));
    EXPECT_EQ(displays, c.displayButtons);
    EXPECT_EQ(tb.size(), displays + 7);
    EXPECT_GE(scene_.toolbarRect().x0, 0);
    EXPECT_LE(scene_.toolbarRect().x1, c.sw);
    for (size_t i = 0; i < displays; ++i) EXPECT_EQ(tb[i].dispIdx, static_cast<int>(i));
  }
}

TEST_F(SceneTest, QualityCyclesAndFitWidthIsDebounced) {
  scene_.setQualityIdx(0);
  scene_.setView(1000, 700);
  Frame();
  // Six presses return to the start; "Ajustar" passes -2 and counts the current width as sent.
  for (int i = 0; i < 6; ++i) scene_.cycleQuality();
  EXPECT_EQ(calls_, (std::vector<std::string>{"quality 0", "quality -1", "quality 1920", "quality 1280",
                                              "quality 854", "quality -2"}));
  EXPECT_EQ(scene_.qualityIdx(), 0);
  calls_.clear();
  for (int i = 0; i < 100; ++i) {
    clock_.Advance(10ms);
    scene_.syncFitCap();
  }
  EXPECT_TRUE(calls_.empty());  // 1000 was already sent
  // A continuous resize sends nothing; 500 ms after the last change the width goes once.
  for (int w = 1010; w < 1100; w += 10) {
    scene_.setView(w, 2000);
    clock_.Advance(100ms);
    scene_.syncFitCap();
  }
  EXPECT_TRUE(calls_.empty());
  clock_.Advance(400ms);
  scene_.syncFitCap();
  EXPECT_TRUE(calls_.empty());
  clock_.Advance(100ms);
  scene_.syncFitCap();
  EXPECT_EQ(calls_, std::vector<std::string>{"quality 1088"});
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(600ms);
    scene_.syncFitCap();
  }
  EXPECT_EQ(calls_.size(), 1u);
}

// The pictures go round: a replaced pending picture and an uploaded one come
// back as spare pictures of their size, at most two kept.
TEST_F(SceneTest, SpareFramesComeBackBySize) {
  base::RGBAImage a(64, 32), b(64, 32), c(64, 32), d(64, 32);
  const uint8_t* pa = a.Pix();
  EXPECT_TRUE(scene_.spareFrame(64, 32).Empty());
  scene_.setFrame(std::move(a));
  scene_.setFrame(std::move(b));  // a is replaced before it was drawn
  EXPECT_EQ(scene_.spareFrame(64, 32).Pix(), pa);
  EXPECT_TRUE(scene_.spareFrame(64, 32).Empty());
  auto snap = scene_.takeSnapshot();
  ASSERT_TRUE(snap.pending);
  scene_.recycle(std::move(*snap.pending));
  scene_.recycle(std::move(c));
  scene_.recycle(std::move(d));  // a third one is let go
  EXPECT_TRUE(scene_.spareFrame(32, 64).Empty());  // of another size: dropped
  scene_.recycle(base::RGBAImage(64, 32));
  scene_.recycle(base::RGBAImage(64, 32));
  EXPECT_FALSE(scene_.spareFrame(64, 32).Empty());
  EXPECT_FALSE(scene_.spareFrame(64, 32).Empty());
  EXPECT_TRUE(scene_.spareFrame(64, 32).Empty());
}

TEST(MetricsLineTest, Parts) {
  struct Case {
    control::MetricsInfo m;
    bool viewOnly;
    std::string xfer;
    std::string want;
  };
  const Case kCases[] = {
      {{}, false, "", "Oficina (100000002)  ·  P2P directo  ·  Auto"},
      {{.fps = 30, .bitrate = 4500, .width = 1920, .height = 1080, .rtt = 12.4}, false, "",
       "Oficina (100000002)  ·  P2P directo  ·  Auto  ·  1920x1080  ·  30 fps  ·  4500 kbps  ·  12 ms"},
      {{.fps = 30, .bitrate = 4500, .width = 0, .height = 0, .rtt = 0}, true, "enviando a.txt 40%",
       "Oficina (100000002)  ·  P2P directo  ·  Auto  ·  SOLO VISUALIZACIÓN  ·  enviando a.txt 40%"},
  };
  for (const auto& c : kCases) {
    ViewerScene::Snapshot s;
    s.peerName = "Oficina (100000002)";
    s.pathSuffix = "  ·  P2P directo";
    s.qualityIdx = 1;
    s.metrics = c.m;
    s.viewOnly = c.viewOnly;
    s.xfer = c.xfer;
    EXPECT_EQ(ViewerScene::metricsLine(s), c.want);
  }
}

TEST(InputTrackerTest, CountsHeldTicksFromThePress) {
  InputTracker tr;
  tr.KeyDown(SDL_SCANCODE_A, false);
  auto in = tr.Take();
  EXPECT_EQ(in.keys, (std::vector<TickInput::KeyChange>{{SDL_SCANCODE_A, true}}));
  EXPECT_EQ(in.heldTicks.at(SDL_SCANCODE_A), 1);
  in = tr.Take();
  EXPECT_TRUE(in.keys.empty());
  EXPECT_EQ(in.heldTicks.at(SDL_SCANCODE_A), 2);
  tr.KeyUp(SDL_SCANCODE_A);
  in = tr.Take();
  EXPECT_EQ(in.keys, (std::vector<TickInput::KeyChange>{{SDL_SCANCODE_A, false}}));
  EXPECT_FALSE(in.heldTicks.contains(SDL_SCANCODE_A));
  // A press and release within one tick report both.
  tr.KeyDown(SDL_SCANCODE_B, false);
  tr.KeyUp(SDL_SCANCODE_B);
  tr.ButtonDown(kLeft);
  tr.ButtonUp(kLeft);
  tr.Wheel(0.25, 0.5);
  tr.Wheel(0.25, 0.5);
  in = tr.Take();
  EXPECT_EQ(in.keys, (std::vector<TickInput::KeyChange>{{SDL_SCANCODE_B, true}, {SDL_SCANCODE_B, false}}));
  EXPECT_TRUE(in.pressed[kLeft] && in.released[kLeft]);
  EXPECT_DOUBLE_EQ(in.wheelY, 1.0);
  EXPECT_DOUBLE_EQ(in.wheelX, 0.5);
  in = tr.Take();
  EXPECT_FALSE(in.pressed[kLeft]);
  EXPECT_DOUBLE_EQ(in.wheelY, 0);
}

}  // namespace
}  // namespace talvo::app::viewer

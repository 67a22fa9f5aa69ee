/*
 * Checks what really reaches the screen: each test starts a virtual X display, opens a window
 * through RunGame, and compares pixels of a frame read back with expected colours. The first test
 * drives the capture itself; the others hand a draw callback, and sometimes a tick callback, to
 * shoot, which returns the captured image. They then assert its width before sampling pixels.
 * Translucent drawing is compared with the integer arithmetic in blend, and anti-aliased text is
 * searched for with hasColour instead of being sampled at fixed points.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"
#include "ui/theme.h"
#include "ui/toast.h"
#include "icons/icons.h"

namespace talvo::ui {
namespace {

using testing::near;
using testing::pixel;
using testsupport::Xvfb;

TEST(Window, DrawsAndCaptures) {
  // Declared first, so it is destroyed last and the display outlives everything the test draws
  // with. RunGame needs it up, hence the assert before anything else.
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  testing::ScriptGame g;
  base::RGBAImage shot;
  g.draw = [](Surface& s) {
    s.FillRect(0, 0, static_cast<float>(s.Width()), static_cast<float>(s.Height()), Color{10, 20, 30, 255});
    s.FillRect(100, 100, 50, 40, Color{200, 0, 0, 255});
  };
  // Asks for a redraw on every tick so frames keep coming. The capture is requested at tick 10 and
  // read only at tick 40, which leaves time for the frame to be drawn; returning false then ends
  // RunGame.
  g.tick = [&](long long t, const Input&) {
    RequestRedraw();
    if (t == 10) CaptureNextFrame();
    if (t == 40) {
      shot = ReadScreen();
      return false;
    }
    return true;
  };
  auto r = RunGame(g, WindowOptions{.title = "prueba", .width = 320, .height = 240});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(shot.Width(), 320);
  EXPECT_TRUE(near(pixel(shot, 5, 5), {10, 20, 30, 255}));
  EXPECT_TRUE(near(pixel(shot, 120, 120), {200, 0, 0, 255}));
  // One pixel left of the red rectangle, whose first column is x = 100, so a shifted or smeared
  // edge shows up here.
  EXPECT_TRUE(near(pixel(shot, 99, 120), {10, 20, 30, 255}));
}

// Source-over on an opaque background, with the weight taken from `alpha`; src.a is ignored.
// Adding 127 before dividing by 255 rounds to the nearest value, and alpha 0 and 255 return dst
// and src exactly. Example: source 0 at alpha 128 over 255 gives (0 + 255 * 127 + 127) / 255 =
// 127.
Color blend(Color src, int alpha, Color dst) {
  auto ch = [&](int s, int d) { return static_cast<uint8_t>((s * alpha + d * (255 - alpha) + 127) / 255); };
  return {ch(src.r, dst.r), ch(src.g, dst.g), ch(src.b, dst.b), 255};
}

// Runs a game that draws `draw` until `frames` frames are shown, and returns
// the last frame.
base::RGBAImage shoot(int w, int h, std::function<void(Surface&)> draw, std::function<void(const Input&)> tick = {}) {
  testing::ScriptGame g;
  base::RGBAImage shot;
  // Frame count at the moment the capture was requested; -1 means not requested yet, which keeps
  // the read below from firing early.
  long long asked = -1;
  g.draw = std::move(draw);
  g.tick = [&](long long t, const Input& in) {
    if (tick) tick(in);
    RequestRedraw();
    if (t == 12) {
      CaptureNextFrame();
      RequestRedraw();
      asked = Stats().frames;
    }
    // Waits on frames shown, not on ticks, because a tick need not produce a frame. With asked =
    // 12 the read happens once the count reaches 14, so at least one whole frame has followed the
    // request.
    if (asked >= 0 && Stats().frames > asked + 1) {
      shot = ReadScreen();
      return false;
    }
    // Gives up at tick 600 so a window that never shows frames cannot hang the run. The image then
    // stays empty, and the callers' width assertion reports it.
    return t < 600;
  };
  auto r = RunGame(g, WindowOptions{.title = "prueba", .width = w, .height = h});
  // EXPECT and not ASSERT: the fatal gtest macros return without a value, which a function
  // returning an image cannot do.
  EXPECT_TRUE(r) << r.error().text();
  // TALVO_TEST_SHOTS names a folder that keeps every frame checked (as PPM).
  if (const char* dir = std::getenv("TALVO_TEST_SHOTS"); dir && !shot.Empty()) {
    // Shared by all calls in the process, so a test that shoots several times, such as once per
    // theme, gets a separate file for each frame.
    static int n = 0;
    std::string name = std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                       std::to_string(n++) + ".ppm";
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
      std::fprintf(f, "P6 %d %d 255\n", shot.Width(), shot.Height());
      // Binary PPM holds rows of three bytes per pixel, so the fourth byte, alpha, is left out.
      for (int y = 0; y < shot.Height(); y++)
        for (int x = 0; x < shot.Width(); x++) std::fwrite(shot.At(x, y), 1, 3, f);
      std::fclose(f);
    }
  }
  return shot;
}

// The pixel of the rectangle's left part, clear of its centred label.
base::Point edgeOf(const base::Rect& r) { return {r.min.x + 3, (r.min.y + r.max.y) / 2}; }

// Some pixel of the rectangle is within `tol` of c (text is anti-aliased).
bool hasColour(const base::RGBAImage& img, const base::Rect& r, Color c, int tol) {
  // The max edges are exclusive. An empty rectangle finds nothing and gives false.
  for (int y = r.min.y; y < r.max.y; y++)
    for (int x = r.min.x; x < r.max.x; x++)
      if (near(pixel(img, x, y), c, tol)) return true;
  return false;
}

TEST(Screens, TexturesThroughFiltersAndAShaderOfOurOwn) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  // A 4 x 2 picture: every pixel its own colour.
  base::RGBAImage pic(4, 2);
  for (int y = 0; y < 2; y++)
    for (int xx = 0; xx < 4; xx++) {
      uint8_t* p = pic.At(xx, y);
      // Red steps through 0, 60, 120, 180 along a row and green is 0 or 200 by row, so a flipped,
      // shifted or swapped picture cannot match.
      p[0] = static_cast<uint8_t>(60 * xx);
      p[1] = static_cast<uint8_t>(200 * y);
      p[2] = 90;
      p[3] = 255;
    }
  std::unique_ptr<Texture> tex;
  std::shared_ptr<Shader> swap;
  std::string shaderError;
  // Swaps red and blue and reports the texture size it was given in green.
  const char* kSwap = R"(#version 330 core
in vec2 Frag_UV;
uniform sampler2D Texture;
uniform vec2 TexSize;
out vec4 Out_Color;
void main() {
  vec4 c = texture(Texture, Frag_UV);
  Out_Color = vec4(c.b, TexSize.x / 255.0, c.r, 1.0);
})";
  auto shot = shoot(200, 100, [&](Surface& s) {
    // Created on the first draw, inside RunGame, because OpenGL objects need a current context;
    // later frames reuse them. Compile errors are kept in a string and checked after the window
    // has closed.
    if (!tex) {
      tex = std::make_unique<Texture>(4, 2);
      tex->Upload(pic);
      auto sh = Shader::Compile(kSwap);
      if (sh) swap = *sh;
      else shaderError = sh.error().text();
      // The undeclared name must make compilation fail, and that failure must come back as an
      // error without disturbing the drawing that follows.
      auto bad = Shader::Compile("#version 330 core\nvoid main() { nonsense; }");
      if (bad) shaderError = "a broken program compiled";
    }
    s.FillRect(0, 0, 200, 100, {0, 0, 0, 255});
    s.DrawTexture(*tex, {10, 10, 4, 2}, Filter::Nearest);
    s.DrawTexture(*tex, {20, 10, 40, 20}, Filter::Nearest);
    if (swap) s.DrawTexture(*tex, {100, 10, 4, 2}, Filter::Nearest, swap.get());
    s.FillRect(140, 60, 20, 20, {10, 200, 30, 255});
  });
  ASSERT_EQ(shot.Width(), 200);
  EXPECT_EQ(shaderError, "");
  for (int y = 0; y < 2; y++)
    for (int xx = 0; xx < 4; xx++) {
      Color want{static_cast<uint8_t>(60 * xx), static_cast<uint8_t>(200 * y), 90, 255};
      EXPECT_TRUE(near(pixel(shot, 10 + xx, 10 + y), want, 1)) << "1:1 at " << xx << "," << y;
      // Ten times larger with nearest sampling: blocks of 10 x 10.
      EXPECT_TRUE(near(pixel(shot, 20 + 10 * xx + 5, 10 + 10 * y + 5), want, 1));
      // Expected output of the swap shader: red takes the picture's blue, 90; green is the texture
      // width, 4 / 255, stored as 4; blue takes the picture's red. For xx = 2 that is {90, 4,
      // 120}.
      EXPECT_TRUE(near(pixel(shot, 100 + xx, 10 + y), Color{90, 4, static_cast<uint8_t>(60 * xx), 255}, 1))
          << "shader at " << xx << "," << y;
    }
  // Drawing after the shader uses the stock program again.
  EXPECT_TRUE(near(pixel(shot, 150, 70), {10, 200, 30, 255}));
}

// A texture replaces what lies below it (the remote picture is drawn without
// blending), through the stock program and through a shader of our own, and
// what is drawn after it blends again.
TEST(Screens, TexturesDrawOpaqueAndBlendingResumesAfterThem) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  base::RGBAImage pic(2, 1);
  for (int xx = 0; xx < 2; xx++) {
    uint8_t* p = pic.At(xx, 0);
    p[0] = 200, p[1] = 40, p[2] = 10;
    p[3] = xx == 0 ? 0 : 128;  // transparent and half transparent: drawn as they are
  }
  const char* kPass = R"(#version 330 core
in vec2 Frag_UV;
uniform sampler2D Texture;
uniform vec2 TexSize;
out vec4 Out_Color;
void main() { Out_Color = texture(Texture, Frag_UV); })";
  std::unique_ptr<Texture> tex;
  std::shared_ptr<Shader> pass;
  const Color bg{255, 255, 255, 255}, veil{0, 0, 250, 128};
  auto shot = shoot(200, 100, [&](Surface& s) {
    if (!tex) {
      tex = std::make_unique<Texture>(2, 1);
      tex->Upload(pic);
      if (auto sh = Shader::Compile(kPass)) pass = *sh;
    }
    s.FillRect(0, 0, 200, 100, bg);
    s.DrawTexture(*tex, {10, 10, 20, 10}, Filter::Nearest);
    // Drawn straight after the stock texture draw, and again after the shader one, so blending
    // left switched off by either path would show as solid {0, 0, 250}.
    s.FillRect(10, 40, 20, 10, veil);
    if (pass) s.DrawTexture(*tex, {100, 10, 20, 10}, Filter::Nearest, pass.get());
    s.FillRect(100, 40, 20, 10, veil);
  });
  ASSERT_EQ(shot.Width(), 200);
  // The draw callback skips the shader picture when compilation fails, so this stops the test
  // before it compares pixels that were never drawn.
  ASSERT_TRUE(pass);
  for (int x0 : {10, 100}) {
    SCOPED_TRACE(x0 == 10 ? "stock program" : "own shader");
    // Two texels stretched over 20 pixels give blocks 10 wide; offsets 5 and 15 are their centres.
    EXPECT_TRUE(near(pixel(shot, x0 + 5, 15), {200, 40, 10, 255}, 1)) << "alpha 0 still replaces";
    EXPECT_TRUE(near(pixel(shot, x0 + 15, 15), {200, 40, 10, 255}, 1)) << "alpha 128 still replaces";
    // Works out to {127, 127, 252}: half-transparent blue over white.
    EXPECT_TRUE(near(pixel(shot, x0 + 10, 45), blend({0, 0, 250, 255}, 128, bg), 2)) << "blending after the texture";
  }
}

// The red image and the face are made once and drawn in two windows in turn, so nothing they keep
// from the first window may be relied on in the second.
TEST(Screens, ImagesAndFacesOutliveAWindow) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  Image red(8, 8);
  red.Fill({220, 20, 30, 255});
  Face face(FontStyle::Bold, 30);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    // A short-lived image in each window: its texture goes with it.
    Image blue(8, 8);
    blue.Fill({20, 30, 220, 255});
    auto shot = shoot(200, 100, [&](Surface& s) {
      s.FillRect(0, 0, 200, 100, {255, 255, 255, 255});
      s.DrawImage(blue, 40, 10);
      s.DrawImage(red, 10, 10);
      s.DrawText(face, "Talvo", 10, 40, {0, 0, 0, 255});
    });
    ASSERT_EQ(shot.Width(), 200);
    EXPECT_TRUE(near(pixel(shot, 14, 14), {220, 20, 30, 255}));
    EXPECT_TRUE(near(pixel(shot, 44, 14), {20, 30, 220, 255}));
    EXPECT_TRUE(hasColour(shot, base::Rect{{10, 40}, {120, 80}}, {0, 0, 0, 255}, 20)) << "text drawn";
  }
}

TEST(Screens, FactoriesInBothThemes) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  // Parks the pointer in the corner, left of the 60 pixel inset of the root, so no button is
  // hovered and the idle colours below hold.
  testsupport::runProgram({"xdotool", "mousemove", "0", "0"});
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme t = newTheme(dark);
    const palette& p = dark ? darkPalette : lightPalette;
    auto root = std::make_shared<Container>(AnchorLayout{Insets{0, 60, 0, 0}}, t.bg);
    auto title = t.text("Talvo", t.big, t.accent);
    auto card = t.card("EQUIPO REMOTO");
    auto input = t.input("ID del equipo remoto", 220, false, nullptr);
    auto primary = t.button("Conectar", nullptr);
    auto secondary = t.buttonSecondary("Copiar", nullptr);
    auto danger = t.buttonDanger("Desconectar a todos", nullptr);
    auto tab = t.buttonTabCompact("Servidor", nullptr);
    auto hint = t.text("Sin contraseña, el otro equipo deberá aceptar la conexión.", t.small, t.dim);
    card->AddChild(t.row(10, {input, primary}));
    card->AddChild(hint);
    auto main = t.col(16, {title, card, t.row(10, {secondary, danger, tab})});
    auto padded = std::make_shared<Container>(RowLayout{true, 0, Insets::All(sc(28))});
    padded->AddChild(main);
    root->AddChild(padded);
    auto bar = std::make_shared<Container>(RowLayout{false, 0, Insets::All(8)}, t.barBg);
    bar->SetLayoutData(LayoutData{.v = Align::End, .stretch_h = true});
    auto status = t.text("Servidor: (sin servidor configurado)", t.small, t.dim);
    bar->AddChild(status);
    root->AddChild(bar);
    UI ui(root);
    // Update runs on every tick and Draw on every frame. Widget bounds are read only afterwards,
    // when they match what was drawn.
    auto shot = shoot(960, 640, [&](Surface& s) { ui.Draw(s); }, [&](const Input& in) { ui.Update(in); });
    ASSERT_EQ(shot.Width(), 960);
    EXPECT_TRUE(near(pixel(shot, 900, 300), p.bg));
    auto cardIn = card->Bounds();
    EXPECT_TRUE(near(pixel(shot, cardIn.min.x + 5, cardIn.min.y + 5), p.panelBg));
    base::Point e = edgeOf(primary->Bounds());
    EXPECT_TRUE(near(pixel(shot, e.x, e.y), *t.btnImg.idle));
    e = edgeOf(secondary->Bounds());
    EXPECT_TRUE(near(pixel(shot, e.x, e.y), *t.btnGrayImg.idle));
    e = edgeOf(danger->Bounds());
    EXPECT_TRUE(near(pixel(shot, e.x, e.y), *t.btnDangerImg.idle));
    e = edgeOf(tab->Bounds());
    EXPECT_TRUE(near(pixel(shot, e.x, e.y), *t.btnTabImg.idle));
    auto ib = input->Bounds();
    EXPECT_TRUE(near(pixel(shot, ib.max.x - 3, ib.min.y + 3), p.inputBg));
    EXPECT_GE(ib.Dx(), 220);
    // Labels in their colours: the text of a button white, the title in the accent.
    EXPECT_TRUE(hasColour(shot, primary->Bounds(), {255, 255, 255, 255}, 30));
    EXPECT_TRUE(hasColour(shot, title->Bounds(), p.accent, 25));
    EXPECT_TRUE(hasColour(shot, secondary->Bounds(), p.textCol, 40));
    EXPECT_TRUE(hasColour(shot, ib, p.dimCol, 60)) << "placeholder";
    EXPECT_FALSE(hasColour(shot, hint->Bounds(), p.textCol, 10)) << "hint is dim";
    auto bb = bar->Bounds();
    EXPECT_EQ(bb.max.y, 640);
    EXPECT_EQ(bb.min.x, 60);
    EXPECT_EQ(bb.max.x, 960);
    // Inside the bar's 8 pixel padding, where the status label cannot reach.
    EXPECT_TRUE(near(pixel(shot, bb.max.x - 4, bb.max.y - 3), p.barBg));
  }
}

TEST(Screens, IconsAt18And48) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  using Fn = Image (*)(int, Color);
  const Fn fns[] = {icons::Home, icons::Plus,  icons::Settings,     icons::Fullscreen, icons::Quality, icons::Close,
                    icons::Screenshot, icons::Eye, icons::Presentation, icons::Trash,      icons::Star};
  const Color bg{20, 26, 36, 255};
  struct Placed {
    Image img;
    int x, y;
  };
  std::vector<Placed> placed;
  int col = 0;
  for (Fn f : fns) {
    // Each icon owns a column 60 pixels wide, small size above large. Eleven columns end at 10 +
    // 10 * 60 + 48 = 658 and the large row at 88, inside the 700 x 120 window.
    placed.push_back({f(18, {200, 208, 218, 255}), 10 + col * 60, 10});
    placed.push_back({f(48, {30, 111, 217, 255}), 10 + col * 60, 40});
    col++;
  }
  auto shot = shoot(700, 120, [&](Surface& s) {
    s.FillRect(0, 0, 700, 120, bg);
    for (const auto& p : placed) s.DrawImage(p.img, float(p.x), float(p.y));
  });
  ASSERT_EQ(shot.Width(), 700);
  for (size_t i = 0; i < placed.size(); i++) {
    const auto& p = placed[i];
    int checked = 0;
    for (int y = 0; y < p.img.Height(); y++)
      for (int xx = 0; xx < p.img.Width(); xx++) {
        Color c = p.img.At(xx, y);
        // The icon's own alpha weights its colour here, so At has to yield colours not already
        // multiplied by alpha.
        Color want = c.a == 0 ? bg : blend(c, c.a, bg);
        Color got = pixel(shot, p.x + xx, p.y + y);
        if (!near(got, want, 3)) {
          ADD_FAILURE() << "icon " << i / 2 << " size " << p.img.Width() << " at " << xx << "," << y;
          // Leaves the whole test at the first mismatch, so one misplaced icon does not report
          // hundreds of pixels.
          return;
        }
        checked++;
      }
    EXPECT_EQ(checked, p.img.Width() * p.img.Height());
  }
  // The Settings hole at 48 in the lit colour is white.
  EXPECT_TRUE(near(pixel(shot, 10 + 2 * 60 + 24, 40 + 24), {255, 255, 255, 255}));
}

TEST(Screens, FiveToastsAndTheirFade) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  using namespace std::chrono_literals;
  base::FakeClock clk;
  toastManager m(clk);
  const toastLevel levels[] = {Info, Success, Warn, Error, Info};
  for (int i = 0; i < 4; i++) m.push("Aviso " + std::to_string(i), levels[i]);
  clk.Advance(1500ms);
  m.push("Conectado", levels[4]);
  // The fake clock moves only through Advance, so ages and fade stay fixed however many frames
  // shoot needs.
  clk.Advance(2000ms);  // four toasts 3.5 s old, the newest 2 s
  theme t = newTheme(false);
  const Color bg{238, 241, 245, 255};
  const int W = 800, H = 600;
  auto shot = shoot(W, H, [&](Surface& s) {
    s.FillRect(0, 0, float(W), float(H), bg);
    m.draw(s, t.face);
  });
  ASSERT_EQ(shot.Width(), W);
  for (int k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    // k counts upwards from the newest toast at the bottom, hence levels[4 - k]. The tops run from
    // 548 for k = 0 to 364 for k = 4.
    int top = H - 52 - 46 * k;
    // At 2 s the newest still has its full 232; the others, at 3.5 s, have faded to half of that,
    // 116.
    int alpha = k == 0 ? 232 : 116;
    Color want = blend(toastColor(levels[4 - k]), alpha, bg);
    // The box's right part, clear of the short text.
    EXPECT_TRUE(near(pixel(shot, W - 20, top + 3), want, 3));
    EXPECT_TRUE(near(pixel(shot, W - 331, top + 39), want, 3));
    EXPECT_TRUE(near(pixel(shot, W - 333, top + 20), bg)) << "left of the box";
    EXPECT_TRUE(near(pixel(shot, W - 11, top + 20), bg)) << "right of the box";
    EXPECT_TRUE(near(pixel(shot, W - 100, top - 3), bg)) << "gap above";
    // White text in the box.
    base::Rect text{{W - 322, top + 10}, {W - 200, top + 30}};
    // The text fades with its box, so white is blended over the already blended box colour: at
    // alpha 116, a box channel of 100 gives 171, not 255.
    EXPECT_TRUE(hasColour(shot, text, blend({255, 255, 255, 255}, alpha, want), 25));
  }
}

}  // namespace
}  // namespace talvo::ui

/*
 * Checks widget layout, text measuring and cutting, button clicks, text editing and the rectangle
 * report without opening a window. Boxes of a fixed size serve as children, so the expected bounds
 * can be added up by hand from sizes, spacing and insets after SetLocation. The input tests run
 * DoLayout first and then feed hand-made Input values to UI::Update, one per tick. Keyboard focus
 * is shared between UI objects, so an input focused later takes it from an earlier one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>

#include "ui/theme.h"
#include "ui/widget.h"

namespace talvo::ui {
namespace {

// A widget of a fixed size.
class Box : public Widget {
 public:
  Box(int w, int h) : w_(w), h_(h) {}
  // Nothing to paint, as the tests only look at sizes and bounds.
  void Draw(Surface&) override {}
  std::string_view Kind() const override { return "box"; }

 protected:
  base::Point contentSize() const override { return {w_, h_}; }

 private:
  int w_, h_;
};

// Takes a position and a size, while base::Rect holds corners: R(2, 1, 50, 20) runs from (2, 1) to
// (52, 21).
base::Rect R(int x, int y, int w, int h) { return {{x, y}, {x + w, y + h}}; }

TEST(Layout, RowsColumnsAndInsets) {
  auto a = std::make_shared<Box>(50, 20), b = std::make_shared<Box>(30, 40), c = std::make_shared<Box>(10, 10);
  // Insets go top, left, right, bottom: 2 and 3 add to the width below, 1 and 4 to the height.
  auto row = std::make_shared<Container>(RowLayout{false, 5, Insets{1, 2, 3, 4}});
  row->AddChild(a);
  row->AddChild(b);
  c->SetLayoutData(LayoutData{.stretch = true});
  row->AddChild(c);
  // Widths add up along the row to 105; the height is the tallest child's 40 plus the insets, 45.
  EXPECT_EQ(row->PreferredSize(), (base::Point{2 + 50 + 5 + 30 + 5 + 10 + 3, 1 + 40 + 4}));
  // The height of 100 less insets leaves 95, so a starts (95 - 20) / 2 = 37 down, rounded from
  // 37.5, and b 27 down. The spare width goes to no child.
  row->SetLocation(R(100, 200, 300, 100));
  // Across the row's 95 pixels less its insets: each child centred.
  EXPECT_EQ(a->Bounds(), R(102, 201 + 37, 50, 20));
  EXPECT_EQ(b->Bounds(), R(157, 201 + 27, 30, 40));
  EXPECT_EQ(c->Bounds(), R(192, 201, 10, 95)) << "stretched across the row";
  // At its own height, a label beside a taller value sits on its middle.
  row->SetLocation(R(0, 0, 300, 45));
  // 45 less the insets leaves 40, exactly b's height, so b starts at the top inset and a 10 lower.
  EXPECT_EQ(a->Bounds(), R(2, 1 + 10, 50, 20));
  EXPECT_EQ(b->Bounds(), R(57, 1, 30, 40));

  auto col = std::make_shared<Container>(RowLayout{true, 10, Insets::All(8)});
  auto d = std::make_shared<Box>(40, 10), e = std::make_shared<Box>(20, 15);
  col->AddChild(d);
  col->AddChild(e);
  // The children need only 8 + 40 + 8 = 56 across, so the minimum decides the width; the 0 leaves
  // the height to the content, 51.
  col->SetMinSize(100, 0);
  EXPECT_EQ(col->PreferredSize(), (base::Point{100, 8 + 10 + 10 + 15 + 8}));
  col->SetLocation(R(0, 0, 100, 51));
  EXPECT_EQ(d->Bounds(), R(8, 8, 40, 10));
  EXPECT_EQ(e->Bounds(), R(8, 28, 20, 15));
}

TEST(Layout, AnchorPlacesAndStretches) {
  struct Case {
    LayoutData data;
    base::Rect want;
  };
  // The left inset of 60 leaves 440 across and the full 300 down. Centred, the box lands at 60 +
  // (440 - 40) / 2 = 260 and (300 - 20) / 2 = 140; at the end, at 500 - 40 = 460 and 300 - 20 =
  // 280. Without layout data it goes to the start on both axes.
  const Case cases[] = {
      {{}, R(60, 0, 40, 20)},
      {{.h = Align::End, .v = Align::End}, R(460, 280, 40, 20)},
      {{.h = Align::Center, .v = Align::Center}, R(260, 140, 40, 20)},
      {{.v = Align::End, .stretch_h = true}, R(60, 280, 440, 20)},
      {{.stretch_h = true, .stretch_v = true}, R(60, 0, 440, 300)},
  };
  for (const auto& c : cases) {
    auto root = std::make_shared<Container>(AnchorLayout{Insets{0, 60, 0, 0}});
    auto box = std::make_shared<Box>(40, 20);
    box->SetLayoutData(c.data);
    root->AddChild(box);
    root->SetLocation(R(0, 0, 500, 300));
    EXPECT_EQ(box->Bounds(), c.want);
  }
}

TEST(Layout, AnAnchorAsksForItsStartAndEndChildrenOneAfterTheOther) {
  // A column at the top and a bar at the bottom, as on home.
  auto root = std::make_shared<Container>(AnchorLayout{Insets{0, 60, 0, 0}});
  auto col = std::make_shared<Box>(400, 300), bar = std::make_shared<Box>(100, 30), mid = std::make_shared<Box>(200, 350);
  bar->SetLayoutData({.v = Align::End, .stretch_h = true});
  root->AddChild(col);
  root->AddChild(bar);
  // Down the page col is at the start and bar at the end, so 300 and 30 add up. Across, neither is
  // at the end, so only the wider one counts.
  EXPECT_EQ(root->PreferredSize(), (base::Point{60 + 400, 330}));
  mid->SetLayoutData({.h = Align::Center, .v = Align::Center});
  root->AddChild(mid);
  // The centred child is compared with the sum of the others, not added to it: 350 beats 330,
  // while its width of 200 stays below 400.
  EXPECT_EQ(root->PreferredSize(), (base::Point{60 + 400, 350})) << "a centred child on its own";
}

TEST(Layout, AHiddenChildTakesNoPlace) {
  auto col = std::make_shared<Container>(RowLayout{true, 10, Insets::All(5)});
  auto a = std::make_shared<Box>(50, 20), b = std::make_shared<Box>(80, 30), c = std::make_shared<Box>(40, 20);
  col->AddChild(a);
  col->AddChild(b);
  col->AddChild(c);
  b->SetHidden(true);
  // The hidden child takes its spacing along: one gap of 10 is left, not two, and its 80 no longer
  // sets the width.
  EXPECT_EQ(col->PreferredSize(), (base::Point{5 + 50 + 5, 5 + 20 + 10 + 20 + 5}));
  col->SetLocation(R(0, 0, 200, 200));
  EXPECT_EQ(c->Bounds(), R(5, 35, 40, 20)) << "right below the first, one spacing apart";
  // The column itself and its two visible children.
  EXPECT_EQ(CollectRects(*col).size(), 3u) << "the hidden one reported";
  b->SetHidden(false);
  EXPECT_EQ(col->PreferredSize(), (base::Point{5 + 80 + 5, 5 + 20 + 10 + 30 + 10 + 20 + 5}));
}

TEST(Layout, GridColumnsAndRows) {
  // Children fill the grid row by row, so column 0 holds the 10 and 20 wide boxes and column 1 the
  // 30 wide one. The columns are then 20 and 30 wide, the rows 8 and 12 high.
  GridLayout g{.columns = 2, .spacing_x = 4, .spacing_y = 6, .insets = Insets::All(2), .stretch_columns = {false, true}};
  auto grid = std::make_shared<Container>(g);
  std::vector<std::shared_ptr<Box>> boxes{std::make_shared<Box>(10, 5), std::make_shared<Box>(30, 8),
                                          std::make_shared<Box>(20, 12)};
  for (auto& b : boxes) grid->AddChild(b);
  EXPECT_EQ(grid->PreferredSize(), (base::Point{2 + 20 + 4 + 30 + 2, 2 + 8 + 6 + 12 + 2}));
  // The grid asks for 58 by 30. Of the larger place, the 42 spare pixels across all go to the
  // stretching column, while the 10 spare ones down go to no row. Each child gets its whole cell:
  // the first box wants 10 by 5 and gets 20 by 8.
  grid->SetLocation(R(0, 0, 100, 40));
  EXPECT_EQ(boxes[0]->Bounds(), R(2, 2, 20, 8));
  EXPECT_EQ(boxes[1]->Bounds(), R(26, 2, 30 + 42, 8));
  EXPECT_EQ(boxes[2]->Bounds(), R(2, 16, 20, 12));
}

TEST(Layout, AChildWiderThanItsPlaceGetsThePlace) {
  // Centred in an anchor narrower than itself: cut to the anchor's width,
  // not drawn past both its sides.
  auto root = std::make_shared<Container>(AnchorLayout{Insets{0, 60, 0, 0}});
  auto panel = std::make_shared<Container>(RowLayout{true, 4, Insets::All(10)});
  panel->SetLayoutData({.h = Align::Center, .v = Align::Center});
  auto wide = std::make_shared<Box>(700, 20), small = std::make_shared<Box>(50, 20);
  panel->AddChild(wide);
  panel->AddChild(small);
  root->AddChild(panel);
  root->SetLocation(R(0, 0, 500, 300));
  // The panel wants 720 by 64. 720 is more than the 440 beside the inset, so it is cut to that; 64
  // fits and is centred at (300 - 64) / 2 = 118.
  EXPECT_EQ(panel->Bounds(), R(60, 118, 440, 64));
  EXPECT_EQ(wide->Bounds(), R(70, 128, 420, 20)) << "the column's width less its insets";
  // This child fits and keeps its own width; its top is 118 + 10 + 20 + 4 = 152.
  EXPECT_EQ(small->Bounds(), R(70, 152, 50, 20));
}

TEST(Text, SeveralLinesTakeTheirHeightAndLongLinesAreCut) {
  const Face f(FontStyle::Regular, 16);
  const float line = f.LineHeight();
  // With a line height of 0 the height checks below would hold without showing anything.
  ASSERT_GT(line, 0);
  EXPECT_FLOAT_EQ(f.Measure("Oficina").h, line);
  // Empty text still takes one line, so a label doesn't collapse when its text is cleared.
  EXPECT_FLOAT_EQ(f.Measure("").h, line);
  const std::string three = "Oficina (100000022)\nquiere conectarse a tu equipo.\n(Auto-rechazo en 30s)";
  EXPECT_FLOAT_EQ(f.Measure(three).h, 3 * line);
  // The width of several lines is that of the widest.
  EXPECT_FLOAT_EQ(f.Measure(three).w, f.Measure("quiere conectarse a tu equipo.").w);
  Text label(three, f, {});
  EXPECT_EQ(label.PreferredSize().y, static_cast<int>(std::ceil(3 * line)));

  // Only the line that does not fit is cut, at a whole character, with "…".
  const float width = f.Measure("Oficina (100000022)").w;
  const std::string cut = CutLines(f, three, width);
  std::vector<std::string> lines;
  std::istringstream in(cut);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << cut;
  EXPECT_EQ(lines[0], "Oficina (100000022)");
  EXPECT_TRUE(lines[1].starts_with("quiere") && lines[1].ends_with("…")) << lines[1];
  EXPECT_LE(f.Measure(lines[1]).w, width);
  EXPECT_EQ(CutLines(f, three, 10000), three);
  // There is room for one ñ and the ellipsis. Each ñ is two bytes, so a cut by bytes could leave
  // half of one.
  EXPECT_EQ(CutLines(f, "ñññññ", f.Measure("ñ…").w), "ñ…") << "no half character";
}

TEST(Layout, ARowTooShortTakesTheDifferenceFromTheChildrenThatShrink) {
  struct Case {
    int width;                  // of the row
    std::array<int, 3> wants;   // the children's widths
  };
  // A 100-wide child that may shrink, down to its minimum of 20, between
  // two fixed ones of 50 and 30; spacing 5, insets 2 on each side.
  const Case cases[] = {
      {300, {50, 100, 30}},  // room for all
      {194, {50, 100, 30}},  // just enough
      {150, {50, 56, 30}},   // the shrinking child gives up 44
      {100, {50, 20, 30}},   // and no more than down to its minimum
  };
  for (const auto& c : cases) {
    auto row = std::make_shared<Container>(RowLayout{false, 5, Insets::All(2)});
    auto a = std::make_shared<Box>(50, 20), b = std::make_shared<Box>(100, 20), d = std::make_shared<Box>(30, 20);
    b->SetLayoutData({.shrink = true});
    b->SetMinSize(20, 0);
    for (auto& w : {a, b, d}) row->AddChild(w);
    // At full size the row needs 2 + 50 + 5 + 100 + 5 + 30 + 2 = 194. At 150 it is 44 short, so b
    // gets 56. At 100 it is 94 short, which would leave b with 6; its minimum of 20 holds instead,
    // and d ends at 112, past the row's edge.
    row->SetLocation(R(0, 0, c.width, 24));
    EXPECT_EQ(a->Bounds(), R(2, 2, c.wants[0], 20)) << c.width;
    EXPECT_EQ(b->Bounds(), R(57, 2, c.wants[1], 20)) << c.width;
    EXPECT_EQ(d->Bounds(), R(62 + c.wants[1], 2, c.wants[2], 20)) << c.width;
  }
}

// The cut of a line in one pass is the longest start of whole characters
// that fits with the ellipsis, as the face measures it.
TEST(Text, TheCutIsTheLongestStartThatFits) {
  const Face faces[] = {Face(FontStyle::Regular, 16), Face(FontStyle::Bold, 30), Face(FontStyle::Regular, 13.5f)};
  // Covers two-, three- and four-byte characters, control characters and an invalid byte. The
  // length 33 is given because the string would otherwise end at its nul.
  const std::string lines[] = {
      "Oficina del segundo piso (300000002)",
      "ñandú, cigüeña y 3 € — «hola» ● ★",
      std::string("tab\there, a return\rand a nul\0byte", 33),
      "an invalid byte \xff and more text",
      "beyond the plane: 😀 and after",
      "WWWWWWWWWWiiiiiiiiiiWWWWWWWWWW",
  };
  for (const Face& f : faces)
    for (const std::string& line : lines) {
      const float full = f.Measure(line).w;
      // Starts below 0, where not even the ellipsis fits and want stays 0, and goes on past the
      // line's full width.
      for (float width = -1; width <= full + 2; width += 0.75f) {
        // The reference: every start that ends at a whole character, longest first.
        size_t want = 0;
        for (size_t k = line.size(); k > 0; --k) {
          // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would
          // split it. The whole line, k equal to its size, needs no such test.
          if (k < line.size() && (static_cast<unsigned char>(line[k]) & 0xC0) == 0x80) continue;
          if (f.Measure(line.substr(0, k) + "…").w <= width) {
            want = k;
            break;
          }
        }
        ASSERT_EQ(f.Fit(line, "…", width), want) << line << " at " << width << " (size " << f.Size() << ")";
      }
      // Fit makes room for the ellipsis even when the whole line is kept, but CutLines adds none
      // to a line that fits by itself.
      EXPECT_EQ(CutLines(f, line, full), line);
    }
}

// The Input of one tick with the cursor at this place and nothing pressed.
Input at(float x, float y) {
  Input in;
  in.cursor_x = x;
  in.cursor_y = y;
  return in;
}

TEST(ButtonClick, PressAndReleaseInsideIsOneClick) {
  struct Case {
    std::string name;
    base::Point press, release;
    int clicks;
  };
  // The insets put the button's corner at (10, 10), so (15, 15) is on it, while x = 200 lies
  // beyond its right edge.
  const Case cases[] = {
      {"inside", {15, 15}, {20, 18}, 1},
      {"released outside", {15, 15}, {200, 18}, 0},
      {"pressed outside", {200, 15}, {15, 15}, 0},
  };
  for (const auto& c : cases) {
    int clicks = 0;
    auto b = std::make_shared<Button>(ButtonOptions{.text = "Conectar", .on_click = [&] { clicks++; }});
    b->SetMinSize(50, 30);
    auto root = std::make_shared<Container>(AnchorLayout{Insets::All(10)});
    root->AddChild(b);
    UI ui(root);
    ui.DoLayout(300, 100);
    // Three ticks follow: press, move with the button held, release. Only a press and a release
    // that are both on the button make a click. Index 0 is MouseButton::Left.
    Input in = at(float(c.press.x), float(c.press.y));
    in.button_pressed[0] = in.button_held[0] = true;
    ui.Update(in);
    Input mid = at(float(c.release.x), float(c.release.y));
    mid.button_held[0] = true;
    ui.Update(mid);
    Input up = at(float(c.release.x), float(c.release.y));
    up.button_released[0] = true;
    ui.Update(up);
    EXPECT_EQ(clicks, c.clicks) << c.name;
  }
}

// A focused text input in a UI of its own, with helpers that each send one tick.
struct Typing {
  std::shared_ptr<TextInput> input;
  UI ui;
  explicit Typing(TextInputOptions o)
      : input(std::make_shared<TextInput>(std::move(o))), ui(std::make_shared<Container>(AnchorLayout{})) {
    input->SetMinSize(200, 0);
    ui.Root()->AddChild(input);
    ui.DoLayout(400, 100);
    // Whichever input had the focus loses it here, so the Typing made last gets the keys.
    input->Focus(true);
  }
  void type(const std::string& s) {
    Input in;
    in.typed = s;
    ui.Update(in);
  }
  // Sends one key press. Input reads presses from the pressed list but modifiers from key_ticks,
  // so both are filled: 1 for a key that just went down, 5 for a modifier held for some ticks
  // already.
  void key(Key k, bool shift = false, bool ctrl = false) {
    Input in;
    in.pressed.push_back(k);
    in.key_ticks[static_cast<int>(k)] = 1;
    if (shift) in.key_ticks[static_cast<int>(Key::ShiftLeft)] = 5;
    if (ctrl) in.key_ticks[static_cast<int>(Key::ControlLeft)] = 5;
    ui.Update(in);
  }
};

TEST(TextInputEditing, TypingCaretSelectionAndSubmit) {
  theme t = newTheme(false);
  std::string submitted;
  Typing ty(TextInputOptions{.face = t.face, .on_submit = [&](const std::string& s) { submitted = s; }});
  ty.type("hola mundo");
  EXPECT_EQ(ty.input->GetText(), "hola mundo");
  EXPECT_EQ(ty.input->CaretPos(), 10u);
  ty.key(Key::ArrowLeft, true);
  ty.key(Key::ArrowLeft, true);
  // The anchor stays at 10 while the caret moves left to 8; the pair is given in ascending order.
  EXPECT_EQ(ty.input->Selection(), (std::pair<size_t, size_t>{8, 10}));
  ty.type("ñó");  // replaces the selection; two-byte characters
  EXPECT_EQ(ty.input->GetText(), "hola munñó");
  // Positions count bytes: 8 before the replaced text plus 2 for each new character.
  EXPECT_EQ(ty.input->CaretPos(), 12u);
  ty.key(Key::Home);
  ty.key(Key::ArrowRight, true, true);  // select a word and the blank after it
  ty.key(Key::Delete);
  EXPECT_EQ(ty.input->GetText(), "munñó");
  ty.key(Key::End);
  // Removes the whole two-byte ó, not just its last byte.
  ty.key(Key::Backspace);
  EXPECT_EQ(ty.input->GetText(), "munñ");
  ty.key(Key::Enter);
  EXPECT_EQ(submitted, "munñ");
  ty.input->SetText("abc");
  EXPECT_EQ(ty.input->CaretPos(), 3u);
  // The tab and the line break are dropped, while the blank and the x stay.
  ty.input->Insert("\t x\n");
  EXPECT_EQ(ty.input->GetText(), "abc x") << "control characters are not inserted";
}

TEST(TextInputEditing, OnlyTheFocusedInputTakesKeys) {
  theme t = newTheme(false);
  Typing a(TextInputOptions{.face = t.face});
  Typing b(TextInputOptions{.face = t.face});  // takes the focus
  // Goes through a's own UI, yet nothing is inserted, because the focus is now with b.
  a.type("x");
  b.type("y");
  EXPECT_EQ(a.input->GetText(), "");
  EXPECT_EQ(b.input->GetText(), "y");
  EXPECT_EQ(FocusedInput(), b.input);
  // A press outside the input takes the focus away.
  Input in;
  // To the right of the 200 wide input, which sits at the top left.
  in.cursor_x = 300;
  in.cursor_y = 90;
  in.button_pressed[0] = in.button_held[0] = true;
  b.ui.Update(in);
  EXPECT_FALSE(b.input->Focused());
}

TEST(TextInputEditing, TabMovesTheFocusInTreeOrder) {
  theme t = newTheme(false);
  auto root = std::make_shared<Container>(RowLayout{true, 4, {}});
  auto i1 = t.input("uno", 100, false, nullptr), i2 = t.input("dos", 100, true, nullptr), i3 = t.input("tres", 100, false, nullptr);
  root->AddChild(i1);
  // The second input is one level deeper and has a button after it; Tab must reach the input and
  // pass over the button.
  root->AddChild(t.row(4, {i2, t.button("x", nullptr)}));
  root->AddChild(i3);
  UI ui(root);
  ui.DoLayout(400, 300);
  i1->Focus(true);
  auto tab = [&](bool shift) {
    Input in;
    in.pressed.push_back(Key::Tab);
    if (shift) in.key_ticks[static_cast<int>(Key::ShiftLeft)] = 3;
    ui.Update(in);
  };
  tab(false);
  EXPECT_TRUE(i2->Focused());
  tab(false);
  EXPECT_TRUE(i3->Focused());
  // From the last input Tab goes round to the first, and Shift+Tab below goes back the other way.
  tab(false);
  EXPECT_TRUE(i1->Focused());
  tab(true);
  EXPECT_TRUE(i3->Focused());
}

TEST(TextInputEditing, MaskedInputReportsNoText) {
  theme t = newTheme(false);
  auto in = t.input("Contraseña (opcional)", 200, true, nullptr);
  in->SetText("secreto");
  EXPECT_EQ(in->Label(), "Contraseña (opcional)") << "the rectangle report must not carry the secret";
  // Masking affects what is reported, not the text the program gets.
  EXPECT_EQ(in->GetText(), "secreto");
}

TEST(Rects, ReportedParentsFirst) {
  theme t = newTheme(false);
  auto root = std::make_shared<Container>(AnchorLayout{});
  auto b = t.button("Conectar", nullptr);
  b->SetName("connect");
  root->AddChild(t.col(4, {t.text("Talvo", t.big, t.accent), b}));
  UI ui(root);
  ui.DoLayout(500, 400);
  auto rects = CollectRects(*root);
  // The root, the column, the text and the button, each parent before its children; the indexes
  // below rely on this order.
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_EQ(rects[0].kind, "container");
  EXPECT_EQ(rects[2].label, "Talvo");
  EXPECT_EQ(rects[3].name, "connect");
  EXPECT_EQ(rects[3].rect, b->Bounds());
  // Without this, the comparison above would also pass if layout had left both rectangles empty.
  EXPECT_FALSE(b->Bounds().Empty());
}

}  // namespace
}  // namespace talvo::ui

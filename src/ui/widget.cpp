/*
 * Lays out, draws and feeds input to a tree of widgets. Sizes travel up the tree through
 * PreferredSize, rectangles travel down through SetLocation, and UI::Draw does both afresh before
 * it draws, so a widget's bounds are those of the last layout. UI::Update settles keyboard focus
 * first and then passes the input down from the root, while changes to a widget only ask for a
 * redraw. When TALVO_UI_RECTS names a file, drawing also records where the widgets are; the record
 * is kept as two texts under one mutex, and FlushRects writes them out together.
 */
#include "ui/widget.h"

#include "ui/game.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "base/path.h"

namespace talvo::ui {

namespace {

// The right and bottom edges are outside, so a point on the border of two adjoining widgets hits
// only one: for x from 0 to 10, 9.5 is inside and 10 is not.
bool inside(const base::Rect& r, float x, float y) {
  return x >= r.min.x && y >= r.min.y && x < r.max.x && y < r.max.y;
}

base::Rect rectOf(int x, int y, int w, int h) { return base::Rect{{x, y}, {x + w, y + h}}; }

// With start 10, avail 100 and size 40 the result is 10 for start, 40 for centre and 70 for end.
int alignPos(Align a, int start, int avail, int size) {
  switch (a) {
    case Align::Center: return start + (avail - size) / 2;
    case Align::End: return start + avail - size;
    default: return start;
  }
}

}  // namespace

Widget::~Widget() = default;

void Widget::SetMinSize(int w, int h) { min_ = {w, h}; }

// An unchanged value returns early, so setting it repeatedly costs no redraw.
void Widget::SetHidden(bool h) {
  if (h == hidden_) return;
  hidden_ = h;
  RequestRedraw();
}

// The minimum raises each axis on its own: content of 30 by 20 with a minimum of 50 by 10 gives 50
// by 20.
base::Point Widget::PreferredSize() const {
  base::Point c = contentSize();
  return {std::max(c.x, min_.x), std::max(c.y, min_.y)};
}

// Container.

Container::Container(Layout layout, std::optional<Color> background) : layout_(std::move(layout)), bg_(background) {}

// The container shares ownership of the child, while the child's parent_ is a plain pointer back,
// which the remove methods clear. Order of adding is the order of layout, drawing and input.
void Container::AddChild(std::shared_ptr<Widget> w) {
  if (!w) return;
  w->parent_ = this;
  children_.push_back(std::move(w));
  RequestRedraw();
}

// The child may live on with another owner, so its pointer to this container is cleared before it
// is let go. A widget that is not a child is ignored.
void Container::RemoveChild(const Widget* w) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == w; });
  if (it == children_.end()) return;
  (*it)->parent_ = nullptr;
  children_.erase(it);
  RequestRedraw();
}

void Container::RemoveChildren() {
  for (auto& c : children_) c->parent_ = nullptr;
  children_.clear();
  RequestRedraw();
}

// A row adds sizes along its direction and takes the largest across it. Widths of 30 and 20 with
// spacing 5 need 55, plus the insets. The measuring here has to agree with the placing in
// SetLocation, or children would not fit the size asked for.
base::Point Container::contentSize() const {
  if (const auto* row = std::get_if<RowLayout>(&layout_)) {
    int main = 0, cross = 0;
    bool first = true;
    for (const auto& c : children_) {
      if (c->Hidden()) continue;
      base::Point p = c->PreferredSize();
      main += row->vertical ? p.y : p.x;
      cross = std::max(cross, row->vertical ? p.x : p.y);
      // Spacing is added only after a visible child, so a hidden one at the front leaves no gap.
      if (!first) main += row->spacing;
      first = false;
    }
    const Insets& in = row->insets;
    if (row->vertical) return {cross + in.left + in.right, main + in.top + in.bottom};
    return {main + in.left + in.right, cross + in.top + in.bottom};
  }
  if (const auto* grid = std::get_if<GridLayout>(&layout_)) {
    // At least one column, since the index is divided by this number below.
    int cols = std::max(grid->columns, 1);
    std::vector<int> cw(static_cast<size_t>(cols), 0), rh;
    // Hidden children are not skipped in a grid: they keep their cell, so the others stay in their
    // columns.
    for (size_t i = 0; i < children_.size(); i++) {
      base::Point p = children_[i]->PreferredSize();
      // With 3 columns, child 5 is in column 2 of row 1. Indices rise by one, so a new row is
      // never more than one past the end of rh.
      size_t c = i % cols, r = i / cols;
      if (rh.size() <= r) rh.push_back(0);
      cw[c] = std::max(cw[c], p.x);
      rh[r] = std::max(rh[r], p.y);
    }
    int w = 0, h = 0;
    for (size_t c = 0; c < cw.size(); c++) w += cw[c] + (c ? grid->spacing_x : 0);
    for (size_t r = 0; r < rh.size(); r++) h += rh[r] + (r ? grid->spacing_y : 0);
    const Insets& in = grid->insets;
    return {w + in.left + in.right, h + in.top + in.bottom};
  }
  const auto& anchor = std::get<AnchorLayout>(layout_);
  // Per axis: the largest child at the start and the largest at the end
  // side by side; a centred or stretched child on its own.
  int sw = 0, ew = 0, ow = 0, sh = 0, eh = 0, oh = 0;
  for (const auto& c : children_) {
    if (c->Hidden()) continue;
    base::Point p = c->PreferredSize();
    const LayoutData& d = c->GetLayoutData();
    // Stretch is tested before alignment. With 40 at the start, 30 at the end and 60 in the
    // centre, the width is max(40 + 30, 60) = 70.
    int& w = d.stretch_h || d.h == Align::Center ? ow : d.h == Align::End ? ew : sw;
    int& h = d.stretch_v || d.v == Align::Center ? oh : d.v == Align::End ? eh : sh;
    w = std::max(w, p.x);
    h = std::max(h, p.y);
  }
  return {std::max(sw + ew, ow) + anchor.insets.left + anchor.insets.right,
          std::max(sh + eh, oh) + anchor.insets.top + anchor.insets.bottom};
}

// Stores the container's own rectangle first, then gives each child its part. A container among
// the children does the same in turn, so one call on the root lays out the whole tree.
void Container::SetLocation(const base::Rect& r) {
  Widget::SetLocation(r);
  if (const auto* row = std::get_if<RowLayout>(&layout_)) {
    const Insets& in = row->insets;
    int x = r.min.x + in.left, y = r.min.y + in.top;
    int cross_avail = row->vertical ? r.Dx() - in.left - in.right : r.Dy() - in.top - in.bottom;
    auto along = [&](base::Point p) { return row->vertical ? p.y : p.x; };
    // What the children ask for along the row beyond what it has, taken from
    // those that may shrink.
    int excess = 0;
    // Without a child that may shrink the excess stays 0, and the children keep the length they
    // ask for even past the row's end.
    if (std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->GetLayoutData().shrink; })) {
      // Starts at minus the room available and adds what is wanted. In 100 pixels, visible
      // children of 70 and 50 with spacing 10 give -100 + 70 + 60 = 30 too many.
      excess = -(row->vertical ? r.Dy() - in.top - in.bottom : r.Dx() - in.left - in.right);
      for (size_t i = 0; i < children_.size(); i++) excess += along(children_[i]->PreferredSize()) + (i ? row->spacing : 0);
    }
    for (const auto& c : children_) {
      if (c->Hidden()) continue;
      base::Point p = c->PreferredSize();
      if (excess > 0 && c->GetLayoutData().shrink) {
        // Earlier children give first, each down to its minimum. With an excess of 30, a child of
        // 70 with minimum 50 gives 20 and leaves 10 for the next that may shrink.
        const int give = std::clamp(along(p) - along(c->MinSize()), 0, excess);
        (row->vertical ? p.y : p.x) -= give;
        excess -= give;
      }
      bool st = c->GetLayoutData().stretch;
      // A child never reaches past the row's sides: one that asks for more
      // than the row has across gets what there is.
      if (row->vertical) {
        c->SetLocation(rectOf(x, y, st ? cross_avail : std::min(p.x, std::max(cross_avail, 0)), p.y));
        y += p.y + row->spacing;
      } else {
        const int h = st ? cross_avail : std::min(p.y, std::max(cross_avail, 0));
        // In a horizontal row a lower child is centred across: a height of 20 in a row of 40
        // starts 10 down. In a vertical row children stay at the left.
        c->SetLocation(rectOf(x, y + std::max(cross_avail - h, 0) / 2, p.x, h));
        x += p.x + row->spacing;
      }
    }
    return;
  }
  if (const auto* grid = std::get_if<GridLayout>(&layout_)) {
    // The columns and rows are measured as in contentSize, and the two must stay alike.
    int cols = std::max(grid->columns, 1);
    std::vector<int> cw(static_cast<size_t>(cols), 0), rh;
    for (size_t i = 0; i < children_.size(); i++) {
      base::Point p = children_[i]->PreferredSize();
      size_t c = i % cols, rr = i / cols;
      if (rh.size() <= rr) rh.push_back(0);
      cw[c] = std::max(cw[c], p.x);
      rh[rr] = std::max(rh[rr], p.y);
    }
    const Insets& in = grid->insets;
    int used = 0;
    for (size_t c = 0; c < cw.size(); c++) used += cw[c] + (c ? grid->spacing_x : 0);
    // Negative when the columns need more than there is; they then keep their width and run past
    // the edge.
    int spare = r.Dx() - in.left - in.right - used;
    int nst = 0;
    for (int c = 0; c < cols; c++)
      if (c < static_cast<int>(grid->stretch_columns.size()) && grid->stretch_columns[c]) nst++;
    // Integer division: 100 spare pixels over 3 stretching columns adds 33 to each and leaves one
    // unused. stretch_columns may be shorter than the grid; columns beyond its end do not stretch.
    if (spare > 0 && nst > 0)
      for (int c = 0; c < cols; c++)
        if (c < static_cast<int>(grid->stretch_columns.size()) && grid->stretch_columns[c]) cw[c] += spare / nst;
    int y = r.min.y + in.top;
    for (size_t rr = 0; rr < rh.size(); rr++) {
      int x = r.min.x + in.left;
      for (int c = 0; c < cols; c++) {
        size_t i = rr * cols + c;
        // The last row may have fewer children than columns.
        if (i >= children_.size()) break;
        children_[i]->SetLocation(rectOf(x, y, cw[c], rh[rr]));
        x += cw[c] + grid->spacing_x;
      }
      y += rh[rr] + grid->spacing_y;
    }
    return;
  }
  const auto& anchor = std::get<AnchorLayout>(layout_);
  const Insets& in = anchor.insets;
  int ax = r.min.x + in.left, ay = r.min.y + in.top;
  // Insets larger than the rectangle would make the area negative; it becomes 0 instead, and so do
  // the children's sizes.
  int aw = std::max(0, r.Dx() - in.left - in.right), ah = std::max(0, r.Dy() - in.top - in.bottom);
  for (const auto& c : children_) {
    if (c->Hidden()) continue;
    base::Point p = c->PreferredSize();
    const LayoutData& d = c->GetLayoutData();
    // Nor past the anchor's area.
    int w = d.stretch_h ? aw : std::min(p.x, aw), h = d.stretch_v ? ah : std::min(p.y, ah);
    c->SetLocation(rectOf(alignPos(d.h, ax, aw, w), alignPos(d.v, ay, ah, h), w, h));
  }
}

// The background goes first and the children follow in order, so a later child covers an earlier
// one where they overlap.
void Container::Draw(Surface& s) {
  if (bg_) {
    const base::Rect& r = Bounds();
    s.FillRect(static_cast<float>(r.min.x), static_cast<float>(r.min.y), static_cast<float>(r.Dx()),
               static_cast<float>(r.Dy()), *bg_, false);
  }
  for (const auto& c : children_)
    if (!c->Hidden()) c->Draw(s);
}

void Container::Update(const Input& in, UI& ui) {
  // A copy: a handler may rebuild this container's children.
  auto kids = children_;
  // The copied pointers also keep each child alive through the loop, so one removed by a sibling's
  // handler still gets this input.
  for (const auto& c : kids)
    if (!c->Hidden()) c->Update(in, ui);
}

// Text.

Text::Text(std::string text, Face face, Color color) : text_(std::move(text)), face_(std::move(face)), color_(color) {}

// Both things derived from the text are marked out of date: the measured size and the cut lines.
void Text::SetText(std::string t) {
  if (t == text_) return;
  text_ = std::move(t);
  size_.reset();
  cutStale_ = true;
  RequestRedraw();
}

void Text::SetColor(Color c) {
  if (c == color_) return;
  color_ = c;
  RequestRedraw();
}

base::Point Text::contentSize() const {
  if (!size_) {
    TextSize t = face_.Measure(text_);
    size_ = base::Point{static_cast<int>(std::ceil(t.w)), static_cast<int>(std::ceil(t.h))};
  }
  return *size_;
}

void Text::recut(int width) {
  // A line that is the same as before at the same width keeps its cut (the
  // request's name while its countdown changes below it).
  std::vector<CutLine> lines;
  std::string_view text = text_;
  for (size_t at = 0, i = 0;; ++i) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Lines are matched by position, so a line added at the top makes the ones below it be cut
    // again. The reused entry is moved out, which is fine because lines_ is replaced right after
    // the loop.
    if (width == cutWidth_ && i < lines_.size() && lines_[i].from == line)
      lines.push_back(std::move(lines_[i]));
    else
      lines.push_back({std::string(line), CutLines(face_, line, static_cast<float>(width))});
    // The test comes after the line is stored, so an empty text still gives one empty line.
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  lines_ = std::move(lines);
  cut_.clear();
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) cut_.push_back('\n');
    cut_ += lines_[i].cut;
  }
  cutWidth_ = width;
  cutStale_ = false;
}

void Text::Draw(Surface& s) {
  const base::Rect& r = Bounds();
  // The cut is made here and not in SetText, because the width is known only after layout.
  if (cutStale_ || r.Dx() != cutWidth_) recut(r.Dx());
  s.DrawText(face_, cut_, static_cast<float>(r.min.x), static_cast<float>(r.min.y), color_);
}

// Each line is cut on its own and the line breaks are kept, so the number of lines does not
// change. A line exactly as wide as the limit stays whole.
std::string CutLines(const Face& face, std::string_view text, float width) {
  static constexpr std::string_view kEllipsis = "…";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (;;) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (face.Measure(line).w > width) {
      // Fit is given the ellipsis as well as the line, and its result is used as the number of
      // bytes to keep before the ellipsis.
      out.append(line.substr(0, face.Fit(line, kEllipsis, width)));
      out.append(kEllipsis);
    } else {
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    at = nl + 1;
  }
  return out;
}

// Graphic.

Graphic::Graphic(Image img) : img_(std::move(img)) {}
base::Point Graphic::contentSize() const { return {img_.Width(), img_.Height()}; }
void Graphic::Draw(Surface& s) {
  const base::Rect& r = Bounds();
  s.DrawImage(img_, static_cast<float>(r.min.x + (r.Dx() - img_.Width()) / 2),
              static_cast<float>(r.min.y + (r.Dy() - img_.Height()) / 2));
}

// Button.

Button::Button(ButtonOptions o) : o_(std::move(o)) {}

void Button::SetText(std::string t) {
  if (t == o_.text) return;
  o_.text = std::move(t);
  RequestRedraw();
}

// A graphic takes the place of the text here just as it does in Draw, so a button with both is
// sized for the graphic alone.
base::Point Button::contentSize() const {
  const Insets& in = o_.text_insets;
  if (!o_.graphic.Empty())
    return {o_.graphic.Width() + in.left + in.right, o_.graphic.Height() + in.top + in.bottom};
  TextSize t = o_.face.Measure(o_.text);
  return {static_cast<int>(std::ceil(t.w)) + in.left + in.right, static_cast<int>(std::ceil(t.h)) + in.top + in.bottom};
}

void Button::SetImage(const ButtonImage& im) {
  o_.image = im;
  RequestRedraw();
}

// Runs the handler without looking at the button's state; Update makes those checks for the mouse.
void Button::Click() {
  if (o_.on_click) o_.on_click();
}

// A click is a press on the button followed by a release on it. While the button is held the
// cursor may leave and come back: down_ stays set, and only hover_ at the release decides.
void Button::Update(const Input& in, UI& ui) {
  const bool was_hover = hover_, was_down = down_;
  if (Disabled()) {
    // Forgets a press in progress, so a button enabled again before the release does not click.
    hover_ = down_ = false;
    if (was_hover || was_down) RequestRedraw();
    return;
  }
  hover_ = inside(Bounds(), in.CursorX(), in.CursorY());
  if (in.Pressed(MouseButton::Left) && hover_) {
    down_ = true;
    // Tells the rest of the program that a widget used this press; UI::Update clears it at the
    // start of each pass.
    ui.click_taken = true;
  }
  if (in.Released(MouseButton::Left)) {
    bool click = down_ && hover_;
    down_ = false;
    // down_ is already cleared, so the handler sees the button released. The handler may remove
    // this button from its container, whose copy of the list keeps it alive for the lines below.
    if (click) Click();
  } else if (!in.Held(MouseButton::Left)) {
    // The button is up but no release was seen here, for instance while this widget was hidden, so
    // the press is dropped without a click.
    down_ = false;
  }
  if (hover_ != was_hover || down_ != was_down) RequestRedraw();
}

// A state without a background of its own falls back: pressed under the cursor tries
// pressed_hover, then pressed, then idle. If idle is unset too, nothing is filled.
void Button::Draw(Surface& s) {
  const base::Rect& r = Bounds();
  const ButtonImage& im = o_.image;
  std::optional<Color> bg = im.idle;
  if (Disabled()) {
    if (im.disabled) bg = im.disabled;
  } else if (down_ && hover_) {
    if (im.pressed_hover) bg = im.pressed_hover;
    else if (im.pressed) bg = im.pressed;
  } else if (down_) {
    if (im.pressed) bg = im.pressed;
  } else if (hover_ && im.hover) {
    bg = im.hover;
  }
  if (bg)
    s.FillRect(static_cast<float>(r.min.x), static_cast<float>(r.min.y), static_cast<float>(r.Dx()),
               static_cast<float>(r.Dy()), *bg, false);
  if (!o_.graphic.Empty()) {
    s.DrawImage(o_.graphic, static_cast<float>(r.min.x + (r.Dx() - o_.graphic.Width()) / 2),
                static_cast<float>(r.min.y + (r.Dy() - o_.graphic.Height()) / 2));
    return;
  }
  if (o_.text.empty()) return;
  const ButtonTextColor& tc = o_.text_color;
  std::optional<Color> col = tc.idle;
  if (Disabled() && tc.disabled) col = tc.disabled;
  else if (down_ && tc.pressed) col = tc.pressed;
  else if (hover_ && tc.hover) col = tc.hover;
  // No colour for the state and none for idle means that the text is not drawn.
  if (!col) return;
  TextSize t = o_.face.Measure(o_.text);
  // Rounded down to whole pixels, since half of the leftover space is often a fraction.
  float x = std::floor(r.min.x + (r.Dx() - t.w) / 2);
  float y = std::floor(r.min.y + (r.Dy() - t.h) / 2);
  s.DrawText(o_.face, o_.text, x, y, *col);
}

// UI.

UI::UI(std::shared_ptr<Container> root) : root_(std::move(root)) {}

namespace {

// Goes depth first in child order, which becomes the Tab order. A hidden container leaves out
// everything below it, and disabled inputs are passed over.
void collectInputs(Widget& w, std::vector<std::shared_ptr<TextInput>>& out) {
  if (w.Hidden()) return;
  if (w.Focusable()) {
    if (auto ti = std::dynamic_pointer_cast<TextInput>(w.shared_from_this()); ti && !ti->Disabled()) out.push_back(ti);
  }
  if (auto* c = dynamic_cast<Container*>(&w))
    for (const auto& k : c->Children()) collectInputs(*k, out);
}

const Widget* topOf(const Widget* w) {
  while (w && w->Parent()) w = w->Parent();
  return w;
}

}  // namespace

// Focus is settled before the widgets see the input, so a Tab press reaches them with the new
// input already focused.
void UI::Update(const Input& in) {
  click_taken = false;
  if (!root_) return;
  auto focused = FocusedInput();
  // A press while an input of another tree has the focus takes it away.
  if (focused && in.Pressed(MouseButton::Left) && topOf(focused.get()) != root_.get()) {
    focused->Focus(false);
    focused.reset();
  }
  bool tabbed = false;
  if (focused && topOf(focused.get()) == root_.get() && in.KeyPressed(Key::Tab)) {
    std::vector<std::shared_ptr<TextInput>> all;
    collectInputs(*root_, all);
    auto it = std::find(all.begin(), all.end(), focused);
    if (it != all.end() && all.size() > 1) {
      size_t i = static_cast<size_t>(it - all.begin());
      size_t n = all.size();
      // Wraps at both ends. Going back adds n - 1 because the index is unsigned: with 3 inputs,
      // from 0 it gives (0 + 2) % 3 = 2.
      size_t next = in.Shift() ? (i + n - 1) % n : (i + 1) % n;
      all[next]->Focus(true);
      tabbed = true;
    }
  }
  (void)tabbed;
  root_->Update(in, *this);
}

void UI::DoLayout(int w, int h) {
  w_ = w;
  h_ = h;
  if (root_) root_->SetLocation(base::Rect{{0, 0}, {w, h}});
}

// The layout is done on each draw, so widgets added or resized since the last one have valid
// bounds before they are drawn and reported.
void UI::Draw(Surface& s) {
  if (!root_) return;
  DoLayout(s.Width(), s.Height());
  root_->Draw(s);
  ReportRects(*root_);
}

// Rectangles.

namespace {

// A parent is listed before its children, and a hidden widget is left out along with all below it.
void collect(const Widget& w, std::vector<WidgetRect>& out) {
  if (w.Hidden()) return;
  out.push_back({std::string(w.Kind()), w.Name(), w.Label(), w.Bounds()});
  if (const auto* c = dynamic_cast<const Container*>(&w))
    for (const auto& k : c->Children()) collect(*k, out);
}

std::mutex g_report_mu;
std::string g_screen_report;  // [g_report_mu]
std::string g_toast_report;   // [g_report_mu]
std::string g_last_report;    // [g_report_mu] what the file holds

const char* reportPath() {
  // Read once, at the first call; changing the variable later in the run has no effect.
  static const std::optional<std::string> path = base::GetEnv("TALVO_UI_RECTS");
  return path ? path->c_str() : nullptr;
}

std::string reportLines(const std::vector<WidgetRect>& rows) {
  std::string text;
  for (const auto& r : rows) {
    std::string label = r.label;
    // Tabs separate the fields and a newline ends the row, so either inside a label would break
    // the format. They become spaces in a copy; the widget's label is untouched.
    for (char& ch : label)
      if (ch == '\t' || ch == '\n') ch = ' ';
    char nums[96];
    std::snprintf(nums, sizeof nums, "\t%d\t%d\t%d\t%d\n", r.rect.min.x, r.rect.min.y, r.rect.Dx(), r.rect.Dy());
    text += r.kind + "\t" + r.name + "\t" + label + nums;
  }
  return text;
}

// Called with g_report_mu held.
void writeReportLocked(const char* path) {
  std::string text = g_screen_report + g_toast_report;
  // Drawing often leaves every rectangle as it was, and the file is not written again then.
  if (text == g_last_report) return;
  g_last_report = text;
  // Written beside the target and then renamed over it, so a reader polling the file does not meet
  // a half-written one.
  std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream f(base::PathFromUTF8(tmp), std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::error_code ec;
  std::filesystem::rename(base::PathFromUTF8(tmp), base::PathFromUTF8(path), ec);
}

// Only replaces one of the two texts in memory; nothing reaches the file until FlushRects.
void report(std::string* layer, std::string text) {
  if (!reportPath()) return;
  std::lock_guard l(g_report_mu);
  *layer = std::move(text);
}

}  // namespace

std::vector<WidgetRect> CollectRects(const Widget& root) {
  std::vector<WidgetRect> out;
  collect(root, out);
  return out;
}

void ReportRects(const Widget& root) {
  if (!reportPath()) return;
  report(&g_screen_report, reportLines(CollectRects(root)));
}

bool ReportingRects() { return reportPath() != nullptr; }

// Empties the screen's part for when no widget tree is shown. The toasts' part stays.
void ReportNoRects() { report(&g_screen_report, {}); }

void ReportToastRects(const std::vector<WidgetRect>& toasts) {
  if (!reportPath()) return;
  report(&g_toast_report, reportLines(toasts));
}

// Call it after both parts are up to date: the file then gets the screen's rows followed by the
// toasts' in a single write.
void FlushRects() {
  const char* path = reportPath();
  if (!path) return;
  std::lock_guard l(g_report_mu);
  writeReportLocked(path);
}

}  // namespace talvo::ui

// The retained widget kit: a tree of containers (row, grid and anchor
// layouts), labels, buttons, images and single-line text inputs, built once
// and updated and drawn by the game loop. Widgets report the rectangles of
// their last layout, in drawing-surface pixels.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/image.h"
#include "ui/color.h"
#include "ui/font.h"
#include "ui/image.h"
#include "ui/input.h"
#include "ui/surface.h"

namespace talvo::ui {

struct Insets {
  int top = 0;
  int left = 0;
  int right = 0;
  int bottom = 0;
  static constexpr Insets All(int v) { return {v, v, v, v}; }
  bool operator==(const Insets&) const = default;
};

enum class Align { Start, Center, End };

// How a parent's layout places a child.
struct LayoutData {
  // Anchor layout: the child's place along each axis and whether it fills it.
  Align h = Align::Start;
  Align v = Align::Start;
  bool stretch_h = false;
  bool stretch_v = false;
  // Row layout: the child fills the row's cross axis.
  bool stretch = false;
  // Row layout: when the row is too short for all its children, the child
  // gives up length along it, down to its minimum size (the first such
  // children first); a label then shows its text cut.
  bool shrink = false;
};

class Container;
class UI;

class Widget : public std::enable_shared_from_this<Widget> {
 public:
  virtual ~Widget();

  // Where the last layout put the widget.
  const base::Rect& Bounds() const { return rect_; }
  void SetMinSize(int w, int h);
  base::Point MinSize() const { return min_; }
  void SetLayoutData(const LayoutData& d) { data_ = d; }
  const LayoutData& GetLayoutData() const { return data_; }
  // A name for tests (reported with the rectangles).
  void SetName(std::string n) { name_ = std::move(n); }
  const std::string& Name() const { return name_; }
  void SetDisabled(bool d) { disabled_ = d; }
  bool Disabled() const { return disabled_; }
  // A hidden widget takes no place in a row or anchor layout, is neither
  // drawn nor updated, takes no focus and is not reported with the rectangles.
  void SetHidden(bool h);
  bool Hidden() const { return hidden_; }
  Container* Parent() const { return parent_; }

  // The size the widget asks for: its content, at least its minimum size.
  base::Point PreferredSize() const;
  // Places the widget (and its children) in r.
  virtual void SetLocation(const base::Rect& r) { rect_ = r; }
  virtual void Draw(Surface& s) = 0;
  // One tick of input; the UI calls it for every widget of the tree.
  virtual void Update(const Input& in, UI& ui) { (void)in; (void)ui; }
  virtual bool Focusable() const { return false; }
  // Kind and visible text, reported with the rectangles.
  virtual std::string_view Kind() const = 0;
  virtual std::string Label() const { return {}; }

 protected:
  virtual base::Point contentSize() const = 0;

 private:
  friend class Container;
  base::Rect rect_;
  base::Point min_;
  LayoutData data_;
  std::string name_;
  bool disabled_ = false;
  bool hidden_ = false;
  Container* parent_ = nullptr;
};

// Children one after the other, down (vertical) or across. Across, each
// child that does not stretch is centred on the row's height.
struct RowLayout {
  bool vertical = false;
  int spacing = 0;
  Insets insets;
};
struct GridLayout {
  int columns = 1;
  int spacing_x = 0;
  int spacing_y = 0;
  Insets insets;
  // Columns that take the spare width (equal shares); none: packed at the start.
  std::vector<bool> stretch_columns;
};
// Children placed in the area less the insets, each by its LayoutData; the
// area asked for holds the children at the start and at the end of an axis
// one after the other.
struct AnchorLayout {
  Insets insets;
};
using Layout = std::variant<RowLayout, GridLayout, AnchorLayout>;

class Container : public Widget {
 public:
  explicit Container(Layout layout = RowLayout{}, std::optional<Color> background = std::nullopt);

  void AddChild(std::shared_ptr<Widget> w);
  void RemoveChild(const Widget* w);
  void RemoveChildren();
  const std::vector<std::shared_ptr<Widget>>& Children() const { return children_; }
  void SetBackground(std::optional<Color> c) { bg_ = c; }
  const std::optional<Color>& Background() const { return bg_; }
  const Layout& GetLayout() const { return layout_; }

  void SetLocation(const base::Rect& r) override;
  void Draw(Surface& s) override;
  void Update(const Input& in, UI& ui) override;
  std::string_view Kind() const override { return "container"; }

 protected:
  base::Point contentSize() const override;

 private:
  Layout layout_;
  std::optional<Color> bg_;
  std::vector<std::shared_ptr<Widget>> children_;
};

// A label of one or more lines ("\n" between them). A line wider than the
// place its parent gives the label is drawn cut, ending in "…". The label
// measures its text once per change and cuts a line once per change of that
// line or of its width.
class Text : public Widget {
 public:
  Text(std::string text, Face face, Color color);
  // Changing the text or colour asks the window for a new frame.
  void SetText(std::string t);
  const std::string& GetText() const { return text_; }
  void SetColor(Color c);
  Color GetColor() const { return color_; }
  const Face& GetFace() const { return face_; }

  void Draw(Surface& s) override;
  std::string_view Kind() const override { return "text"; }
  std::string Label() const override { return text_; }

 protected:
  base::Point contentSize() const override;

 private:
  void recut(int width);

  std::string text_;
  Face face_;
  Color color_;
  mutable std::optional<base::Point> size_;  // the text's measure, until it changes
  // What Draw shows: each line of the text and its cut to cutWidth_, and
  // the cut lines joined; stale once the text changes.
  struct CutLine {
    std::string from, cut;
  };
  std::vector<CutLine> lines_;
  std::string cut_;
  int cutWidth_ = -1;
  bool cutStale_ = true;
};

// The text with every line wider than `width` cut at a whole character and
// ended with "…" so that it fits (an ellipsis alone when nothing fits).
std::string CutLines(const Face& face, std::string_view text, float width);

class Graphic : public Widget {
 public:
  explicit Graphic(Image img);
  void Draw(Surface& s) override;
  std::string_view Kind() const override { return "graphic"; }

 protected:
  base::Point contentSize() const override;

 private:
  Image img_;
};

// Flat colours of a button's states; an empty state falls back to idle.
struct ButtonImage {
  std::optional<Color> idle;
  std::optional<Color> hover;
  std::optional<Color> pressed;
  std::optional<Color> pressed_hover;
  std::optional<Color> disabled;
};

// Text colours of a button's states; an empty state falls back to idle.
struct ButtonTextColor {
  std::optional<Color> idle;
  std::optional<Color> disabled;
  std::optional<Color> hover;
  std::optional<Color> pressed;
};

struct ButtonOptions {
  ButtonImage image;
  std::string text;
  Face face;
  ButtonTextColor text_color;
  Insets text_insets;
  // Shown instead of a text when not empty, centred.
  Image graphic;
  std::function<void()> on_click;
};

// A button: a press inside it followed by a release inside it is a click.
class Button : public Widget {
 public:
  explicit Button(ButtonOptions o);
  void SetText(std::string t);
  const std::string& GetText() const { return o_.text; }
  void SetImage(const ButtonImage& im);
  void SetOnClick(std::function<void()> f) { o_.on_click = std::move(f); }
  const ButtonOptions& Options() const { return o_; }
  bool Hovered() const { return hover_; }
  bool PressedDown() const { return down_; }
  // Runs the click handler, as a click would.
  void Click();

  void Draw(Surface& s) override;
  void Update(const Input& in, UI& ui) override;
  std::string_view Kind() const override { return "button"; }
  std::string Label() const override { return o_.text; }

 protected:
  base::Point contentSize() const override;

 private:
  ButtonOptions o_;
  bool hover_ = false;
  bool down_ = false;
};

struct TextInputImage {
  std::optional<Color> idle;
  std::optional<Color> disabled;
};

struct TextInputColor {
  Color idle;
  Color disabled;
  Color caret;
  Color disabled_caret;
};

struct TextInputOptions {
  std::string placeholder;
  Face face;
  TextInputColor color;
  TextInputImage image;
  Insets padding;
  bool secure = false;
  // Called with the text when Enter is pressed in the input.
  std::function<void(const std::string&)> on_submit;
  // Called after every change of the text by the user.
  std::function<void(const std::string&)> on_change;
};

// A single-line text input with caret, selection, word jumps, clipboard
// (cut and copy refused while masked) and a masked mode.
class TextInput : public Widget {
 public:
  explicit TextInput(TextInputOptions o);
  ~TextInput() override;

  const std::string& GetText() const;
  // Replaces the text; the caret goes to its end.
  void SetText(std::string t);
  // Inserts at the caret, replacing the selection.
  void Insert(std::string_view t);
  void Focus(bool on);
  bool Focused() const;
  // Caret and selection, in bytes of the text.
  size_t CaretPos() const;
  std::pair<size_t, size_t> Selection() const;
  const TextInputOptions& Options() const { return o_; }

  void Draw(Surface& s) override;
  void Update(const Input& in, UI& ui) override;
  bool Focusable() const override { return true; }
  std::string_view Kind() const override { return "input"; }
  std::string Label() const override;

  struct Editor;

 protected:
  base::Point contentSize() const override;

 private:
  TextInputOptions o_;
  std::unique_ptr<Editor> ed_;
};

// The input that has the keyboard focus, if any (one for the whole window).
std::shared_ptr<TextInput> FocusedInput();

// Whether inputs paste the clipboard on Ctrl+V themselves (on by default).
// A program that serves Ctrl+V for every input itself turns it off.
void SetKitPaste(bool on);

// A widget tree: lays it out at the surface size, routes input to it and draws it.
class UI {
 public:
  explicit UI(std::shared_ptr<Container> root);
  const std::shared_ptr<Container>& Root() const { return root_; }
  // One tick: hover, clicks, focus changes, keyboard navigation, typing.
  void Update(const Input& in);
  // Lays the tree out at the surface's size and draws it.
  void Draw(Surface& s);
  // Lays the tree out in w x h without drawing.
  void DoLayout(int w, int h);

  // Set by a widget's Update when it took the tick's click.
  bool click_taken = false;

 private:
  std::shared_ptr<Container> root_;
  int w_ = 0;
  int h_ = 0;
};

// One widget's rectangle, for tests that drive the window from outside.
struct WidgetRect {
  std::string kind;
  std::string name;
  std::string label;
  base::Rect rect;
};
// Every widget of the tree, parents before children.
std::vector<WidgetRect> CollectRects(const Widget& root);
// When TALVO_UI_RECTS names a file, the rectangles of what the window shows
// are written there (one line per widget: kind, name, label, x, y, w, h,
// tab-separated) whenever they change, once the frame that shows them is on
// the screen: the widgets of the screen drawn last, then the toasts over it
// (their label the text they show).
void ReportRects(const Widget& root);
// Whether TALVO_UI_RECTS asks for the rectangles.
bool ReportingRects();
// The window shows a scene without widgets of its own (the remote screen).
void ReportNoRects();
// The toasts drawn over the screen, kind "toast" and their text as label.
void ReportToastRects(const std::vector<WidgetRect>& toasts);
// Writes what the frame reported; the window's loop calls it once the frame
// is on the screen.
void FlushRects();

}  // namespace talvo::ui

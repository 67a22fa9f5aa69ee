// The single-line text input over stb_textedit: the text is kept as code
// points for the editor and handed out as UTF-8.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ui/font_internal.h"
#include "ui/game.h"
#include "ui/widget.h"

namespace talvo::ui {
struct EditorText;
}

// These must stand before the first include, because STB_TexteditState holds its undo arrays by
// value and takes their sizes and element types from here.
#define STB_TEXTEDIT_CHARTYPE int
#define STB_TEXTEDIT_POSITIONTYPE int
#define STB_TEXTEDIT_UNDOSTATECOUNT 99
#define STB_TEXTEDIT_UNDOCHARCOUNT 999
#include <stb_textedit.h>

namespace talvo::ui {

namespace {

constexpr int kMask = 0x2022;  // •
constexpr int K = 0x200000;    // keys outside the code points

// Picks the sequence length by range, then spreads the bits six at a time: U+00E9 gives 0xC0 | 3
// and 0x80 | 0x29, the bytes C3 A9.
void appendUTF8(std::string& out, int c) {
  auto u = static_cast<uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// Code points of UTF-8 text; invalid bytes become U+FFFD.
std::vector<int> decodeUTF8(std::string_view s) {
  std::vector<int> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    // The lead byte's top bits tell the length; 0 marks a stray continuation byte or a byte that
    // cannot start a sequence.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text gives one U+FFFD for each byte left, and the check
    // keeps the loop below inside the string.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; k++) {
      auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Only the lead byte is skipped, so a good character after it survives: C3 41 gives U+FFFD and
    // then 'A'.
    if (!ok) {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    out.push_back(static_cast<int>(c));
    i += static_cast<size_t>(len);
  }
  return out;
}

// The one input with focus. Being weak it keeps no widget alive, and a destroyed input simply
// reads as no focus.
std::weak_ptr<TextInput> g_focused;
bool g_kit_paste = true;

}  // namespace

// The string object stb_textedit works on through the macros below. Its positions are indices into
// cps, one per code point, not byte offsets.
struct EditorText {
  std::vector<int> cps;
  ImFont* font = nullptr;
  bool secure = false;
  // Advance of one character. A secure input measures the mask for each of them, so carets and
  // clicks fit the drawn bullets; without a font every width is 0.
  float width(int i) const {
    if (!font) return 0;
    int c = secure ? kMask : cps[static_cast<size_t>(i)];
    return font->GetCharAdvance(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD));
  }
};

}  // namespace talvo::ui

using talvo::ui::EditorText;
#define STB_TEXTEDIT_STRING EditorText
#define STB_TEXTEDIT_STRINGLEN(obj) static_cast<int>((obj)->cps.size())
#define STB_TEXTEDIT_GETWIDTH(obj, n, i) ((obj)->width(i))
// Keys with bit 0x200000 are commands and insert nothing. The largest value decodeUTF8 can build
// is 0x1FFFFF, so typed text never collides with them.
#define STB_TEXTEDIT_KEYTOTEXT(k) (((k) & 0x200000) ? -1 : (k))
#define STB_TEXTEDIT_GETCHAR(obj, i) ((obj)->cps[static_cast<size_t>(i)])
#define STB_TEXTEDIT_NEWLINE '\n'
#define STB_TEXTEDIT_IS_SPACE(ch) ((ch) == ' ' || (ch) == '\t' || (ch) == 0x3000)
#define STB_TEXTEDIT_K_SHIFT 0x400000
#define STB_TEXTEDIT_K_LEFT (0x200000 | 1)
#define STB_TEXTEDIT_K_RIGHT (0x200000 | 2)
#define STB_TEXTEDIT_K_UP (0x200000 | 3)
#define STB_TEXTEDIT_K_DOWN (0x200000 | 4)
#define STB_TEXTEDIT_K_LINESTART (0x200000 | 5)
#define STB_TEXTEDIT_K_LINEEND (0x200000 | 6)
#define STB_TEXTEDIT_K_TEXTSTART (0x200000 | 7)
#define STB_TEXTEDIT_K_TEXTEND (0x200000 | 8)
#define STB_TEXTEDIT_K_DELETE (0x200000 | 9)
#define STB_TEXTEDIT_K_BACKSPACE (0x200000 | 10)
#define STB_TEXTEDIT_K_UNDO (0x200000 | 11)
#define STB_TEXTEDIT_K_REDO (0x200000 | 12)
#define STB_TEXTEDIT_K_WORDLEFT (0x200000 | 13)
#define STB_TEXTEDIT_K_WORDRIGHT (0x200000 | 14)
#define STB_TEXTEDIT_K_PGUP (0x200000 | 15)
#define STB_TEXTEDIT_K_PGDOWN (0x200000 | 16)

// Reports everything from n to the end as a single row, so a newline in the text does not start
// another. Without a font the row is 1 high rather than empty.
static void stbLayoutRow(StbTexteditRow* r, EditorText* t, int n) {
  float w = 0;
  for (int i = n; i < static_cast<int>(t->cps.size()); i++) w += t->width(i);
  r->x0 = 0;
  r->x1 = w;
  r->baseline_y_delta = t->font ? t->font->FontSize : 1;
  r->ymin = 0;
  r->ymax = r->baseline_y_delta;
  r->num_chars = static_cast<int>(t->cps.size()) - n;
}
#define STB_TEXTEDIT_LAYOUTROW(r, obj, n) stbLayoutRow(r, obj, n)

static void stbDelete(EditorText* t, int i, int n) {
  t->cps.erase(t->cps.begin() + i, t->cps.begin() + i + n);
}
// Returning true tells stb_textedit that the text went in; only then does it record the undo step
// and move the cursor.
static bool stbInsert(EditorText* t, int i, const int* c, int n) {
  t->cps.insert(t->cps.begin() + i, c, c + n);
  return true;
}
#define STB_TEXTEDIT_DELETECHARS(obj, i, n) stbDelete(obj, i, n)
#define STB_TEXTEDIT_INSERTCHARS(obj, i, c, n) stbInsert(obj, i, c, n)

#define STB_TEXTEDIT_IMPLEMENTATION
#include <stb_textedit.h>

namespace talvo::ui {

// Governs only the Ctrl+V handling in Update; Insert works either way.
void SetKitPaste(bool on) { g_kit_paste = on; }

// The editing state behind a TextInput. text.cps is the master copy and utf8 is derived from it,
// so code that changes cps must call sync() before anyone reads utf8.
struct TextInput::Editor {
  EditorText text;
  STB_TexteditState st{};
  std::string utf8;
  // Pixels the text is shifted left. Draw sets it, and Update adds it back when it turns the
  // cursor into a text position.
  float scroll = 0;
  // Set by a press inside the input, so the selection keeps following the mouse outside the bounds
  // until the button is released.
  bool dragging = false;
  long long blink_phase = -1;  // caret phase last shown
  std::chrono::steady_clock::time_point blink_from = std::chrono::steady_clock::now();

  void sync() {
    utf8.clear();
    for (int c : text.cps) appendUTF8(utf8, c);
  }
  // Byte offset of a code-point index.
  size_t bytesAt(int idx) const {
    // Encodes the characters before idx and counts the bytes: in "éa", index 1 is byte 2. An index
    // past the end gives the full length.
    std::string s;
    for (int i = 0; i < idx && i < static_cast<int>(text.cps.size()); i++) appendUTF8(s, text.cps[static_cast<size_t>(i)]);
    return s.size();
  }
  std::string selected() const {
    // A selection made backwards has its start after its end, hence the ordering.
    int a = std::min(st.select_start, st.select_end), b = std::max(st.select_start, st.select_end);
    std::string s;
    for (int i = a; i < b && i < static_cast<int>(text.cps.size()); i++) appendUTF8(s, text.cps[static_cast<size_t>(i)]);
    return s;
  }
};

TextInput::TextInput(TextInputOptions o) : o_(std::move(o)), ed_(std::make_unique<Editor>()) {
  // The 1 selects single-line mode, in which stb_textedit does not insert a typed newline.
  stb_textedit_initialize_state(&ed_->st, 1);
  ed_->text.secure = o_.secure;
  if (auto* fi = o_.face.impl()) ed_->text.font = fi->font;
}

// Defined here, where Editor is a complete type, as deleting it requires.
TextInput::~TextInput() = default;

const std::string& TextInput::GetText() const { return ed_->utf8; }

// Replaces the whole text, puts the caret at the end and drops the selection. It does not call
// on_change, unlike Insert.
void TextInput::SetText(std::string t) {
  if (t != ed_->utf8) RequestRedraw();
  ed_->text.cps = decodeUTF8(t);
  ed_->sync();
  int n = static_cast<int>(ed_->text.cps.size());
  ed_->st.cursor = ed_->st.select_start = ed_->st.select_end = n;
}

void TextInput::Insert(std::string_view t) {
  auto cps = decodeUTF8(t);
  // Control characters are dropped, line breaks among them, so "a\nb" goes in as "ab". If nothing
  // is left, the selection stays untouched.
  cps.erase(std::remove_if(cps.begin(), cps.end(), [](int c) { return c < 0x20 || c == 0x7F; }), cps.end());
  if (cps.empty()) return;
  // The paste replaces the current selection, if there is one.
  stb_textedit_paste(&ed_->text, &ed_->st, cps.data(), static_cast<int>(cps.size()));
  ed_->sync();
  RequestRedraw();
  if (o_.on_change) o_.on_change(ed_->utf8);
}

void TextInput::Focus(bool on) {
  // The widget must already be owned by a shared_ptr; otherwise shared_from_this throws.
  auto self = std::static_pointer_cast<TextInput>(shared_from_this());
  if (on) {
    // Overwriting the single holder also takes the focus from the input that had it. Restarting
    // the blink shows the caret at once.
    g_focused = self;
    ed_->blink_from = std::chrono::steady_clock::now();
  } else if (g_focused.lock() == self) {
    g_focused.reset();
  }
  RequestRedraw();
}

bool TextInput::Focused() const {
  auto f = g_focused.lock();
  return f && f.get() == this;
}

size_t TextInput::CaretPos() const { return ed_->bytesAt(ed_->st.cursor); }

// Byte offsets in text order, whichever way the selection was made; equal offsets mean nothing is
// selected.
std::pair<size_t, size_t> TextInput::Selection() const {
  int a = std::min(ed_->st.select_start, ed_->st.select_end), b = std::max(ed_->st.select_start, ed_->st.select_end);
  return {ed_->bytesAt(a), ed_->bytesAt(b)};
}

std::string TextInput::Label() const {
  // The text of a masked input must not leave through its label, so the placeholder stands in even
  // when there is text.
  if (o_.secure) return o_.placeholder;
  return ed_->utf8.empty() ? o_.placeholder : ed_->utf8;
}

// The width does not depend on the text. The line height is rounded up: 18.4 with a padding of 4
// above and below gives 19 + 8 = 27.
base::Point TextInput::contentSize() const {
  float h = o_.face.LineHeight();
  return {o_.padding.left + o_.padding.right + 1,
          static_cast<int>(std::ceil(h)) + o_.padding.top + o_.padding.bottom};
}

std::shared_ptr<TextInput> FocusedInput() { return g_focused.lock(); }

// Runs the mouse first, since it decides the focus, then the caret's blink and the keys. Callbacks
// come last: on_change before on_submit, so a change and Enter in the same tick arrive in that
// order.
void TextInput::Update(const Input& in, UI& ui) {
  const base::Rect& r = Bounds();
  bool over = in.CursorX() >= r.min.x && in.CursorY() >= r.min.y && in.CursorX() < r.max.x && in.CursorY() < r.max.y;
  // Cursor position within the unscrolled text: cursor 150, left edge 100, padding 8 and scroll 20
  // give 62.
  float tx = in.CursorX() - (r.min.x + o_.padding.left) + ed_->scroll;
  float ty = in.CursorY() - (r.min.y + o_.padding.top);
  if (Disabled()) {
    if (Focused()) Focus(false);
    return;
  }
  if (in.Pressed(MouseButton::Left)) {
    if (over) {
      if (!Focused()) Focus(true);
      ui.click_taken = true;
      // Shift keeps the selection's fixed end, or starts one at the caret, and moves the other end
      // here; a plain click drops the selection.
      if (in.Shift()) stb_textedit_drag(&ed_->text, &ed_->st, tx, ty);
      else stb_textedit_click(&ed_->text, &ed_->st, tx, ty);
      ed_->dragging = true;
      ed_->blink_from = std::chrono::steady_clock::now();
    } else if (Focused()) {
      Focus(false);
    }
  } else if (ed_->dragging && in.Held(MouseButton::Left)) {
    stb_textedit_drag(&ed_->text, &ed_->st, tx, ty);
  }
  if (!in.Held(MouseButton::Left)) ed_->dragging = false;
  if (!Focused()) return;
  {
    // The caret blinks: a new frame when its phase turns, and a tick then
    // even when the window is idle.
    using namespace std::chrono;
    // Each phase lasts 530 ms and Draw shows the caret in the even ones. After 1200 ms the phase
    // is 2, and the next wake is set for 1590 ms.
    long long phase = duration_cast<milliseconds>(steady_clock::now() - ed_->blink_from).count() / 530;
    if (phase != ed_->blink_phase) {
      ed_->blink_phase = phase;
      RequestRedraw();
    }
    WakeAt(ed_->blink_from + milliseconds(530 * (phase + 1)));
  }
  const std::string text_before = ed_->utf8;
  const STB_TexteditState st_before = ed_->st;

  bool changed = false;
  // Feeds one key or character to the editor. Comparing the text tells edits from mere caret
  // moves, and restarting the blink keeps the caret visible during typing.
  auto key = [&](int k) {
    std::string before = ed_->utf8;
    stb_textedit_key(&ed_->text, &ed_->st, k);
    ed_->sync();
    if (ed_->utf8 != before) changed = true;
    ed_->blink_from = std::chrono::steady_clock::now();
  };
  // A key acts when pressed and, while held, repeats after a quarter second.
  auto hit = [&](Key k) {
    int t = in.KeyHeldTicks(k);
    // With these numbers the first repeat comes at tick 32, then 36, 40 and so on.
    return in.KeyPressed(k) || (t >= 30 && t % 4 == 0);
  };
  const bool ctrl = in.Ctrl();
  const int shift = in.Shift() ? STB_TEXTEDIT_K_SHIFT : 0;
  if (hit(Key::ArrowLeft)) key((ctrl ? STB_TEXTEDIT_K_WORDLEFT : STB_TEXTEDIT_K_LEFT) | shift);
  if (hit(Key::ArrowRight)) key((ctrl ? STB_TEXTEDIT_K_WORDRIGHT : STB_TEXTEDIT_K_RIGHT) | shift);
  if (hit(Key::Home)) key(STB_TEXTEDIT_K_LINESTART | shift);
  if (hit(Key::End)) key(STB_TEXTEDIT_K_LINEEND | shift);
  if (hit(Key::Backspace)) key(STB_TEXTEDIT_K_BACKSPACE);
  if (hit(Key::Delete)) key(STB_TEXTEDIT_K_DELETE);
  if (ctrl && hit(Key::Z)) key(in.Shift() ? STB_TEXTEDIT_K_REDO : STB_TEXTEDIT_K_UNDO);
  if (ctrl && hit(Key::Y)) key(STB_TEXTEDIT_K_REDO);
  if (ctrl && in.KeyPressed(Key::A)) {
    ed_->st.select_start = 0;
    ed_->st.select_end = ed_->st.cursor = static_cast<int>(ed_->text.cps.size());
  }
  // Copy and cut never take text out of a masked input.
  if (ctrl && !o_.secure && in.KeyPressed(Key::C) && ed_->st.select_start != ed_->st.select_end)
    SetClipboardText(ed_->selected());
  // The clipboard is filled before the cut, which removes the selection. The cut does not pass
  // through key(), so the sync and the changed flag are set here.
  if (ctrl && !o_.secure && in.KeyPressed(Key::X) && ed_->st.select_start != ed_->st.select_end) {
    SetClipboardText(ed_->selected());
    stb_textedit_cut(&ed_->text, &ed_->st);
    ed_->sync();
    changed = true;
  }
  if (ctrl && g_kit_paste && in.KeyPressed(Key::V)) {
    std::string clip = ClipboardText();
    if (!clip.empty()) {
      std::string before = ed_->utf8;
      Insert(clip);
      // Insert has already passed on the current text, including edits by earlier keys of this
      // tick, so clearing the flag avoids a second on_change with the same text.
      if (ed_->utf8 != before) changed = false;  // Insert reported it
    }
  }
  // With Ctrl held, typed characters are ignored so that a shortcut's letter does not end up in
  // the text.
  if (!ctrl && !in.typed.empty()) {
    for (int c : decodeUTF8(in.typed)) {
      if (c < 0x20 || c == 0x7F) continue;
      key(c);
    }
  }
  // Several keys in one tick lead to a single call with the final text.
  if (changed && o_.on_change) o_.on_change(ed_->utf8);
  if (ed_->utf8 != text_before || ed_->st.cursor != st_before.cursor || ed_->st.select_start != st_before.select_start ||
      ed_->st.select_end != st_before.select_end)
    RequestRedraw();
  if (in.KeyPressed(Key::Enter) || in.KeyPressed(Key::NumpadEnter)) {
    if (o_.on_submit) o_.on_submit(ed_->utf8);
  }
}

// Besides drawing, settles the scroll offset that the next Update uses to place clicks.
void TextInput::Draw(Surface& s) {
  const base::Rect& r = Bounds();
  std::optional<Color> bg = Disabled() && o_.image.disabled ? o_.image.disabled : o_.image.idle;
  if (bg)
    s.FillRect(static_cast<float>(r.min.x), static_cast<float>(r.min.y), static_cast<float>(r.Dx()),
               static_cast<float>(r.Dy()), *bg, false);
  const float ix = static_cast<float>(r.min.x + o_.padding.left);
  const float iy = static_cast<float>(r.min.y + o_.padding.top);
  const float iw = static_cast<float>(std::max(1, r.Dx() - o_.padding.left - o_.padding.right));
  const float lh = o_.face.LineHeight();
  const Color textCol = Disabled() ? o_.color.disabled : o_.color.idle;
  const Color caretCol = Disabled() ? o_.color.disabled_caret : o_.color.caret;
  const bool focused = Focused();

  // Positions of the caret and the selection in the text line.
  auto xAt = [&](int idx) {
    float x = 0;
    for (int i = 0; i < idx && i < static_cast<int>(ed_->text.cps.size()); i++) x += ed_->text.width(i);
    return x;
  };
  float cx = xAt(ed_->st.cursor);
  // Scrolls just far enough to show the caret: with iw 100 and the caret at 130, scroll becomes 31
  // and the caret lands on pixel 99.
  if (cx - ed_->scroll > iw - 1) ed_->scroll = cx - iw + 1;
  if (cx - ed_->scroll < 0) ed_->scroll = cx;
  // Must follow the two steps above, as it overrides them: text that fits is not left scrolled
  // after a deletion.
  if (xAt(static_cast<int>(ed_->text.cps.size())) < iw) ed_->scroll = 0;

  s.PushClip(RectF{ix, static_cast<float>(r.min.y), iw + 1, static_cast<float>(r.Dy())});
  if (ed_->text.cps.empty()) {
    if (!o_.placeholder.empty()) s.DrawText(o_.face, o_.placeholder, ix, iy, o_.color.disabled);
  } else {
    int a = std::min(ed_->st.select_start, ed_->st.select_end), b = std::max(ed_->st.select_start, ed_->st.select_end);
    // The highlight is drawn before the text so that the glyphs lie on top of it.
    if (focused && a != b) {
      float x0 = xAt(a) - ed_->scroll, x1 = xAt(b) - ed_->scroll;
      Color sel = o_.color.caret;
      sel.a = 70;
      s.FillRect(std::floor(ix + x0), iy, std::ceil(x1 - x0), std::ceil(lh), sel, false);
    }
    std::string shown;
    if (o_.secure) {
      // One bullet per code point, not per byte, to agree with the widths that place the caret.
      for (size_t i = 0; i < ed_->text.cps.size(); i++) appendUTF8(shown, kMask);
    } else {
      shown = ed_->utf8;
    }
    s.DrawText(o_.face, shown, std::floor(ix - ed_->scroll), iy, textCol);
  }
  if (focused) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now() - ed_->blink_from).count();
    if ((ms / 530) % 2 == 0) s.FillRect(std::floor(ix + cx - ed_->scroll), iy, 1, std::ceil(lh), caretCol, false);
  }
  s.PopClip();
}

}  // namespace talvo::ui

/*
 * Builds a glyph atlas for each face from the embedded fonts with ImGui's font code, then
 * measures, fits and draws text from it. The constructor merges the text and symbol fonts into one
 * ImFont; Measure and Fit read its advances, and renderTextImage samples the atlas's coverage on
 * the CPU. Copies of a Face share one Impl, and the last to go hands its texture over for
 * deletion. A default-made Face has no Impl, which the methods must allow for.
 */
#include "ui/font.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "ui/embedded.h"
#include "ui/font_internal.h"
#include "ui/gpu_internal.h"

namespace talvo::ui {

namespace {

// Font files store their numbers big-endian, whatever the host's order.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Ascent minus descent of the font over its units per em (from the hhea and
// head tables), the factor from an em size to the rasteriser's pixel height.
float lineFactor(std::span<const uint8_t> ttf) {
  if (ttf.size() < 12) return 1;
  uint16_t n = be16(ttf.data() + 4);
  int upem = 0, asc = 0, desc = 0;
  for (uint16_t i = 0; i < n; i++) {
    // Table records of 16 bytes follow the 12-byte header: the tag comes first, the table's offset
    // at byte 8.
    size_t rec = 12 + 16u * i;
    if (rec + 16 > ttf.size()) break;
    const uint8_t* r = ttf.data() + rec;
    uint32_t off = be32(r + 8);
    if (std::memcmp(r, "head", 4) == 0 && off + 20 <= ttf.size()) upem = be16(ttf.data() + off + 18);
    if (std::memcmp(r, "hhea", 4) == 0 && off + 8 <= ttf.size()) {
      // Signed, because the descent is normally negative: 1900 and -500 over 2048 units give 2400
      // / 2048 = 1.17, so an em size of 16 becomes 18.75 pixels.
      asc = static_cast<int16_t>(be16(ttf.data() + off + 4));
      desc = static_cast<int16_t>(be16(ttf.data() + off + 6));
    }
  }
  if (upem <= 0 || asc - desc <= 0) return 1;
  return static_cast<float>(asc - desc) / static_cast<float>(upem);
}

// Latin, Latin-1 and the punctuation the screens use; symbols merged from
// the symbol font.
const ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x21FF, 0};
// Pairs of first and last code point, ended by 0. They share nothing with kTextRanges, so no
// character is wanted from both fonts.
const ImWchar kSymbolRanges[] = {0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0};

std::mutex g_build_mu;

}  // namespace

Face::Face(FontStyle style, float size) : impl_(std::make_shared<Impl>()) {
  impl_->style = style;
  impl_->size = size;
  impl_->atlas = std::make_unique<ImFontAtlas>();
  auto ttf = style == FontStyle::Bold ? embedded(talvo_font_bold, talvo_font_bold_end)
                                      : embedded(talvo_font_regular, talvo_font_regular_end);
  auto sym = embedded(talvo_font_symbols, talvo_font_symbols_end);
  float px = std::max(1.f, size * lineFactor(ttf));
  ImFontConfig cfg;
  // The bytes are part of the program; an atlas that owned them would try to free them.
  cfg.FontDataOwnedByAtlas = false;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = false;
  // Held until the constructor ends, so atlases are built one at a time, whichever tasks make the
  // faces.
  std::lock_guard l(g_build_mu);
  impl_->font = impl_->atlas->AddFontFromMemoryTTF(const_cast<uint8_t*>(ttf.data()), static_cast<int>(ttf.size()), px,
                                                   &cfg, kTextRanges);
  ImFontConfig mcfg;
  mcfg.FontDataOwnedByAtlas = false;
  // Adds the glyphs to the font added just before, so the text font must come first; impl_->font
  // then serves both.
  mcfg.MergeMode = true;
  mcfg.OversampleH = 2;
  mcfg.OversampleV = 1;
  // Same em size, aligned on the text font's baseline.
  float spx = std::max(1.f, size * lineFactor(sym));
  mcfg.GlyphOffset.y = (impl_->font ? 0 : 0);
  impl_->atlas->AddFontFromMemoryTTF(const_cast<uint8_t*>(sym.data()), static_cast<int>(sym.size()), spx, &mcfg,
                                     kSymbolRanges);
  impl_->atlas->Build();
}

FontStyle Face::Style() const { return impl_ ? impl_->style : FontStyle::Regular; }
float Face::Size() const { return impl_ ? impl_->size : 0; }

TextSize Face::Measure(std::string_view text) const {
  if (!impl_ || !impl_->font) return {};
  ImFont* f = impl_->font;
  // At the font's own size the advances are not rescaled; FLT_MAX and 0 switch off the width limit
  // and wrapping.
  ImVec2 s = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
  return {s.x, std::max(s.y, f->FontSize)};
}

namespace {

// The advance that ImGui's measure adds for the character at s, and s past
// it; false at a sequence the measure stops at. As CalcTextSizeA reads a line.
bool nextAdvance(const ImFont* f, const char*& s, const char* end, float& adv) {
  unsigned int c = static_cast<unsigned char>(*s);
  if (c < 0x80) {
    s += 1;
  } else {
    s += ImTextCharFromUtf8(&c, s, end);
    if (c == 0) return false;
  }
  if (c == '\r') {
    adv = 0;
    return true;
  }
  // Characters beyond the table take the fallback's advance, so they still count in the width.
  adv = static_cast<int>(c) < f->IndexAdvanceX.Size ? f->IndexAdvanceX.Data[c] : f->FallbackAdvanceX;
  return true;
}

}  // namespace

// Adds one character at a time and tests each start with the tail. With advances of 10, a tail of
// 8 and a width of 35, two characters fit (28) and three do not (38).
size_t Face::Fit(std::string_view line, std::string_view tail, float width) const {
  if (!impl_ || !impl_->font) return line.size();
  const ImFont* f = impl_->font;
  // The width of a start of the line with the tail: the measure adds the
  // advances in their order, so the tail's are added to the start's sum.
  auto withTail = [&](float w) {
    const char* t = tail.data();
    const char* const end = t + tail.size();
    float adv = 0;
    while (t < end && nextAdvance(f, t, end, adv)) w += adv;
    return w;
  };
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  size_t fits = 0;
  float w = 0, adv = 0;
  for (const char* s = begin; s < end && nextAdvance(f, s, end, adv);) {
    w += adv;
    if (withTail(w) > width) break;
    // s already stands past the character just added, so the count ends on a whole one.
    fits = static_cast<size_t>(s - begin);
  }
  return fits;
}

float Face::LineHeight() const { return impl_ && impl_->font ? impl_->font->FontSize : 0; }
float Face::Ascent() const { return impl_ && impl_->font ? impl_->font->Ascent : 0; }

}  // namespace talvo::ui

namespace talvo::ui {
Face::Impl::~Impl() {
  // tex is 0 until the first draw. The last copy may go away where no GL context is current, so
  // the deletion is queued, with gen naming the context the texture belongs to.
  if (tex) queueTextureDelete(tex, gen);
}
}  // namespace talvo::ui

namespace talvo::ui {

base::RGBAImage renderTextImage(const Face& face, std::string_view text, Color fg, Color bg, int pad) {
  Face::Impl* fi = face.impl();
  int w = static_cast<int>(std::ceil(face.Measure(text).w)) + 2 * pad;
  int h = static_cast<int>(std::ceil(face.LineHeight()));
  base::RGBAImage img(std::max(w, 1), std::max(h, 1));
  for (int y = 0; y < img.Height(); y++)
    for (int x = 0; x < img.Width(); x++) {
      uint8_t* p = img.At(x, y);
      p[0] = bg.r, p[1] = bg.g, p[2] = bg.b, p[3] = bg.a;
    }
  // Without a font both measures are 0, and the image is plain background, at least 1 x 1.
  if (!fi || !fi->font) return img;
  unsigned char* a8 = nullptr;
  int aw = 0, ah = 0;
  // One byte of coverage per texel; the buffer stays the atlas's.
  fi->atlas->GetTexDataAsAlpha8(&a8, &aw, &ah);
  float pen = static_cast<float>(pad);
  const char* s = text.data();
  const char* end = text.data() + text.size();
  while (s < end) {
    unsigned int c = 0;
    int n = ImTextCharFromUtf8(&c, s, end);
    if (n <= 0) break;
    s += n;
    const ImFontGlyph* g = fi->font->FindGlyph(static_cast<ImWchar>(c));
    if (!g) continue;
    float gw = g->X1 - g->X0, gh = g->Y1 - g->Y0;
    // Glyph boxes are fractional, relative to the pen and the line's top; floor and ceil take in
    // the pixels they cover partly.
    for (int y = static_cast<int>(std::floor(g->Y0)); y < static_cast<int>(std::ceil(g->Y1)); y++)
      for (int x = static_cast<int>(std::floor(pen + g->X0)); x < static_cast<int>(std::ceil(pen + g->X1)); x++) {
        // Clips to the image and skips boxes without area, whose size would be a zero divisor
        // below.
        if (x < 0 || y < 0 || x >= img.Width() || y >= img.Height() || gw <= 0 || gh <= 0) continue;
        // Maps the pixel's centre back into the glyph's part of the atlas: with the pen at 4, X0 =
        // 1 and a width of 8, pixel 5 lies 0.5 / 8 = 0.0625 of the way across. The nearest texel
        // is then read.
        float u = g->U0 + (x + 0.5f - pen - g->X0) / gw * (g->U1 - g->U0);
        float v = g->V0 + (y + 0.5f - g->Y0) / gh * (g->V1 - g->V0);
        int ax = std::clamp(static_cast<int>(u * aw), 0, aw - 1), ay = std::clamp(static_cast<int>(v * ah), 0, ah - 1);
        float al = a8[static_cast<size_t>(ay) * aw + ax] / 255.f * fg.a / 255.f;
        uint8_t* p = img.At(x, y);
        // Blends over what is already there, so overlapping glyphs add up: 200 over 100 at half
        // coverage gives 150. The alpha byte keeps the background's value.
        p[0] = static_cast<uint8_t>(fg.r * al + p[0] * (1 - al));
        p[1] = static_cast<uint8_t>(fg.g * al + p[1] * (1 - al));
        p[2] = static_cast<uint8_t>(fg.b * al + p[2] * (1 - al));
      }
    pen += g->AdvanceX;
  }
  return img;
}

}  // namespace talvo::ui

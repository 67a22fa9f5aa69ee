/*
 * Turns each scene snapshot into one drawn picture, and each window-layer input reading into the
 * scene's own tick form. Draw takes the snapshot first, uploads any new frame, places the picture
 * with fitTransform, and then lays the cursor, the toolbar and the text over it in that order.
 * Textures, icon images and the shader outlive a call; a changed reset counter, frame size or
 * toolbar generation is what replaces the first two. With no texture to show, Draw stops after the
 * status text.
 */
#include "app/viewer/draw.h"

#include <cmath>

#include "base/log.h"
#include "icons/icons.h"
#include "keymap/keymap.h"
#include "ui/font.h"
#include "ui/theme.h"

namespace talvo::app::viewer {

namespace {

constexpr ui::Color kToolbarColIdle{200, 208, 218, 255};
constexpr ui::Color kToolbarColOn{30, 111, 217, 255};
constexpr ui::Color kToolbarBg{27, 36, 48, 221};
constexpr ui::Color kDisplayBtn{42, 52, 68, 255};
constexpr ui::Color kOverlayText{200, 208, 218, 255};

// Catmull-Rom (a = -0.5) over 4 x 4 texels, edge texels repeated.
constexpr const char* kUpscaleSource = R"(#version 330 core
in vec2 Frag_UV;
uniform sampler2D Texture;
uniform vec2 TexSize;
out vec4 Out_Color;
vec4 weights(float f) {
  float f2 = f * f;
  float f3 = f2 * f;
  return vec4(-0.5 * f3 + f2 - 0.5 * f, 1.5 * f3 - 2.5 * f2 + 1.0, -1.5 * f3 + 2.0 * f2 + 0.5 * f, 0.5 * f3 - 0.5 * f2);
}
void main() {
  vec2 q = Frag_UV * TexSize - 0.5;
  vec2 i = floor(q);
  vec2 f = q - i;
  vec4 wx = weights(f.x);
  vec4 wy = weights(f.y);
  vec4 sum = vec4(0.0);
  for (int dy = -1; dy <= 2; ++dy) {
    for (int dx = -1; dx <= 2; ++dx) {
      vec2 c = clamp(i + 0.5 + vec2(float(dx), float(dy)), vec2(0.5), TexSize - 0.5);
      sum += wx[dx + 1] * wy[dy + 1] * texelFetch(Texture, ivec2(c), 0);
    }
  }
  Out_Color = clamp(sum, 0.0, 1.0);
}
)";

// Built on the first call and then kept, so the size that scf gives at that moment stays for the
// rest of the run.
const ui::Face& smallFace() {
  static const ui::Face f(ui::FontStyle::Regular, ui::scf(12));
  return f;
}

const ui::Face& statusFace() {
  static const ui::Face f(ui::FontStyle::Regular, ui::scf(16));
  return f;
}

// Null marks a button without an icon; drawToolbar then leaves its image slot empty and skips it
// when drawing.
ui::IconFunc iconOf(ToolIcon i) {
  switch (i) {
    case ToolIcon::Quality: return icons::Quality;
    case ToolIcon::Eye: return icons::Eye;
    case ToolIcon::Screenshot: return icons::Screenshot;
    case ToolIcon::Fullscreen: return icons::Fullscreen;
    case ToolIcon::Presentation: return icons::Presentation;
    case ToolIcon::Star: return icons::Star;
    case ToolIcon::Close: return icons::Close;
    case ToolIcon::None: break;
  }
  return nullptr;
}

}  // namespace

TickInput FromUI(const ui::Input& in) {
  TickInput t;
  t.focused = in.focused;
  const auto c = in.Cursor();
  t.mouseX = c.x;
  t.mouseY = c.y;
  for (int b = 0; b < kButtons; ++b) {
    t.pressed[b] = in.button_pressed[b];
    t.released[b] = in.button_released[b];
    t.down[b] = in.button_held[b];
  }
  t.wheelX = in.wheel_x;
  t.wheelY = in.wheel_y;
  for (const auto& c : in.keys) t.keys.push_back({keymap::scancodeOf(c.key), c.down});
  for (int k = 0; k < ui::Input::kKeys; ++k) {
    // Only keys with a positive count get an entry; ViewerScene::Update reads a missing one as 0.
    if (in.key_ticks[k] > 0) t.heldTicks[keymap::scancodeOf(static_cast<ui::Key>(k))] = in.key_ticks[k];
  }
  return t;
}

// Two names have shapes of their own and any other falls through to the arrow. The cross and the
// beam are centred on (x, y), while the arrow has its tip there and extends 12 right and 18 down.
void drawCursorShape(ui::Surface& s, const std::string& shape, float x, float y) {
  const ui::Color white{255, 255, 255, 255}, black{0, 0, 0, 255};
  if (shape == "cross") {
    const ui::StrokeStyle st{1.5f, ui::LineCap::Round, ui::LineJoin::Round};
    const ui::PointF h[] = {{x - 8, y}, {x + 8, y}}, v[] = {{x, y - 8}, {x, y + 8}};
    s.StrokePath(h, white, false, st);
    s.StrokePath(v, white, false, st);
    return;
  }
  if (shape == "ibeam") {
    const ui::StrokeStyle st{1.8f, ui::LineCap::Round, ui::LineJoin::Round};
    const ui::PointF top[] = {{x - 4, y - 8}, {x + 4, y - 8}}, mid[] = {{x, y - 8}, {x, y + 8}},
                     bot[] = {{x - 4, y + 8}, {x + 4, y + 8}};
    s.StrokePath(top, white, false, st);
    s.StrokePath(mid, white, false, st);
    s.StrokePath(bot, white, false, st);
    return;
  }
  const ui::PointF arrow[] = {{x, y}, {x, y + 16}, {x + 4, y + 12}, {x + 7, y + 18},
                              {x + 9, y + 17}, {x + 6, y + 11}, {x + 12, y + 11}};
  // Filled first, so that the black outline stays on top of the white.
  s.FillPath(arrow, white);
  s.StrokePath(arrow, black, true, ui::StrokeStyle{1.4f, ui::LineCap::Butt, ui::LineJoin::Bevel});
}

// Compiles at most once, even on failure: the error is logged a single time and later calls return
// null, which sends Draw to plain linear filtering.
const ui::Shader* SceneDrawer::upscaler() {
  if (!shaderTried_) {
    shaderTried_ = true;
    auto sh = ui::Shader::Compile(kUpscaleSource);
    if (sh) shader_ = *sh;
    else base::Logf("shader de reescalado no disponible (se usará bilineal): %v", sh.error());
  }
  return shader_.get();
}

void SceneDrawer::Draw(ui::Surface& s) {
  auto snap = scene_.takeSnapshot();
  // Checked before the pending frame, because one snapshot can carry both a new session and its
  // first frame. That frame then goes into slot 0.
  if (snap.resets != resets_) {
    // A new session: the old picture's textures go.
    resets_ = snap.resets;
    tex_[0].reset();
    tex_[1].reset();
    cur_ = -1;
  }
  if (snap.pending && !snap.pending->Empty()) {
    const auto& img = *snap.pending;
    // Upload into the texture not drawn last frame, reusing it when its size fits.
    const int next = cur_ < 0 ? 0 : 1 - cur_;
    auto& t = tex_[next];
    // A size change replaces only this slot; the other keeps its old size until its own turn.
    if (!t || t->Width() != img.Width() || t->Height() != img.Height()) {
      t = std::make_unique<ui::Texture>(img.Width(), img.Height());
    }
    t->Upload(img.View());
    ++uploads_;
    // Update maps the pointer with this size and fitWidth derives from it, so it has to follow the
    // texture being shown.
    scene_.setTexSize(img.Width(), img.Height());
    cur_ = next;
    // Handed back only once Upload has returned, since spareFrame may give the buffer out again to
    // be overwritten.
    scene_.recycle(std::move(*snap.pending));
  }
  ui::Texture* tex = cur_ >= 0 ? tex_[cur_].get() : nullptr;
  if (!tex) {
    const std::string text = ViewerScene::statusText(snap.peerName);
    // Centred by estimate at 8 pixels per byte of text: 40 bytes start 160 left of the middle.
    s.DrawText(statusFace(), text, s.Width() / 2.0f - 4.0f * static_cast<float>(text.size()), s.Height() / 2.0f,
               kOverlayText);
    return;
  }

  // Update inverts this same transform to map the pointer, so a change to the placement here must
  // be made there as well.
  const Transform t = fitTransform(s.Width(), s.Height(), tex->Width(), tex->Height(), snap.zoom, snap.panX, snap.panY);
  const ui::RectF dst{static_cast<float>(t.offX), static_cast<float>(t.offY),
                      static_cast<float>(tex->Width() * t.scale), static_cast<float>(tex->Height() * t.scale)};
  // The exact comparison works because fitTransform assigns 1 outright when the scale is close to
  // it, and then also rounds the offsets, so one texel covers one pixel.
  if (t.scale == 1) {
    s.DrawTexture(*tex, dst, ui::Filter::Nearest);
    lastFilter_ = 0;
  } else if (t.scale > 1 && upscaler()) {
    s.DrawTexture(*tex, dst, ui::Filter::Linear, upscaler());
    lastFilter_ = 2;
  } else {
    // Reached when shrinking, and when enlarging without a usable shader.
    s.DrawTexture(*tex, dst, ui::Filter::Linear);
    lastFilter_ = 1;
  }
  // The position is in frame pixels and moves with the scaled picture; the shape itself is not
  // scaled.
  if (snap.curVisible) {
    drawCursorShape(s, snap.curShape, static_cast<float>(snap.curX * t.scale + t.offX),
                    static_cast<float>(snap.curY * t.scale + t.offY));
  }
  if (snap.presentation) return;
  // Has to come before drawToolbar, which reads the rectangles laid out here. It returns at once
  // while width and display count are unchanged.
  scene_.buildToolbar(s.Width(), snap.nDisplays);
  drawToolbar(s, snap);
  s.DrawText(smallFace(), ViewerScene::metricsLine(snap), scene_.sc(8), s.Height() - scene_.sc(24), kOverlayText);
  s.DrawText(smallFace(), ViewerScene::kHints, scene_.sc(8), s.Height() - scene_.sc(40), kOverlayText);
}

void SceneDrawer::drawToolbar(ui::Surface& s, const ViewerScene::Snapshot& snap) {
  const auto& tb = scene_.toolbar();
  const int icon = scene_.sc(20), b = scene_.sc(32);
  // The images are matched to buttons by index, so a rebuilt bar, whose count or order may differ,
  // needs them rendered again.
  if (iconsGen_ != scene_.toolbarGeneration()) {
    iconsGen_ = scene_.toolbarGeneration();
    img_.assign(tb.size(), ui::Image());
    imgOn_.assign(tb.size(), ui::Image());
    for (size_t i = 0; i < tb.size(); ++i) {
      auto f = iconOf(tb[i].icon);
      if (!f) continue;
      img_[i] = f(icon, kToolbarColIdle);
      if (tb[i].toggle) imgOn_[i] = f(icon, kToolbarColOn);
    }
  }
  const auto& r = scene_.toolbarRect();
  s.FillRect(static_cast<float>(r.x0), static_cast<float>(r.y0), static_cast<float>(r.x1 - r.x0),
             static_cast<float>(r.y1 - r.y0), kToolbarBg, true);
  for (size_t i = 0; i < tb.size(); ++i) {
    const auto& btn = tb[i];
    const float x = static_cast<float>(btn.rect.x0), y = static_cast<float>(btn.rect.y0);
    if (btn.isDisplay) {
      s.FillRect(x, y, static_cast<float>(b), static_cast<float>(b),
                 btn.dispIdx == snap.curDisplay ? kToolbarColOn : kDisplayBtn, false);
      const std::string num = std::to_string(btn.dispIdx + 1);
      const auto m = smallFace().Measure(num);
      const int cx = btn.rect.x0 + b / 2, cy = btn.rect.y0 + b / 2;
      // Halving in integers keeps the digits on whole pixels: a measured width of 7.6 shifts the
      // text 3 left of the centre.
      s.DrawText(smallFace(), num, static_cast<float>(cx - static_cast<int>(m.w) / 2),
                 static_cast<float>(cy - static_cast<int>(m.h) / 2), kOverlayText);
      continue;
    }
    if (btn.quality) {
      s.DrawText(smallFace(), qualityCaps[snap.qualityIdx].name, x + scene_.sc(4), y + scene_.sc(20), kOverlayText);
    }
    if (i >= img_.size() || img_[i].Empty()) continue;
    bool lit = false;
    // The state comes from the snapshot and not from the live flags, so it agrees with the rest of
    // this frame and needs no lock.
    if (btn.toggle == &ViewerScene::viewOnly) lit = snap.viewOnly;
    if (btn.toggle == &ViewerScene::presentation) lit = snap.presentation;
    if (btn.toggle == &ViewerScene::isFavorite) lit = snap.isFavorite;
    const ui::Image& im = lit && !imgOn_[i].Empty() ? imgOn_[i] : img_[i];
    s.DrawImage(im, x + (b - icon) / 2, y + (b - icon) / 2);
  }
}

}  // namespace talvo::app::viewer

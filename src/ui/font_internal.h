// The face's glyph atlas and its texture. Internal to the ui module.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/image.h"
#include "ui/color.h"
#include "ui/font.h"

struct ImFontAtlas;
struct ImFont;

namespace talvo::ui {

struct Face::Impl {
  FontStyle style = FontStyle::Regular;
  float size = 0;
  std::unique_ptr<ImFontAtlas> atlas;
  ImFont* font = nullptr;
  uint32_t tex = 0;  // made by the window on first draw
  uint64_t gen = 0;  // the GL context of tex
  ~Impl();
};

// The text drawn on the CPU in fg over bg: one line, the line box's height,
// `pad` pixels on the left and the right.
base::RGBAImage renderTextImage(const Face& face, std::string_view text, Color fg, Color bg, int pad);

}  // namespace talvo::ui

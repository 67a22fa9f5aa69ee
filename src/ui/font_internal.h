// The face's glyph atlas and its texture. Internal to the ui module.
#pragma once

#include <cstdint>
#include <memory>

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
  ~Impl();
};

}  // namespace talvo::ui

// The window's drawing surface for one frame: anti-aliased shapes, images,
// textures and text, in the pixels of the surface (0, 0 at the top left).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/image.h"
#include "ui/color.h"
#include "ui/font.h"
#include "ui/image.h"

namespace talvo::ui {

enum class Filter { Nearest, Linear };

// A fragment program for DrawTexture, compiled from GLSL 330 source. The
// program receives `in vec2 Frag_UV` (0..1 over the texture), `uniform
// sampler2D Texture`, `uniform vec2 TexSize` (texture size in texels) and
// writes `out vec4 Out_Color`. Made on the game loop's thread.
class Shader {
 public:
  // Compiles and links the program; the error holds the compiler's log.
  static base::Result<std::shared_ptr<Shader>> Compile(std::string_view fragmentSource);
  ~Shader();
  uint32_t program() const { return program_; }

 private:
  Shader() = default;
  uint32_t program_ = 0;
};

class Surface {
 public:
  virtual ~Surface() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;

  // A rectangle; anti-aliased edges when asked (whole-pixel rectangles are
  // the same either way).
  virtual void FillRect(float x, float y, float w, float h, Color c, bool antialias = true) = 0;
  // The closed polygon through `pts`, filled by the non-zero rule.
  virtual void FillPath(std::span<const PointF> pts, Color c) = 0;
  virtual void StrokePath(std::span<const PointF> pts, Color c, bool closed, const StrokeStyle& st) = 0;
  virtual void FillCircle(Color c, float cx, float cy, float r) = 0;
  // The image at its own size with its top-left corner at (x, y); every
  // channel multiplied by `tint` / 255 (white: unchanged).
  virtual void DrawImage(const Image& img, float x, float y, Color tint = {255, 255, 255, 255}) = 0;
  // The image stretched over `dst`.
  virtual void DrawImageRect(const Image& img, const RectF& dst, Filter f = Filter::Linear) = 0;
  // The texture stretched over `dst`, sampled with the filter, or through
  // `shader` when given. It is drawn opaque: its pixels replace what lies
  // below, whatever their alpha.
  virtual void DrawTexture(const Texture& tex, const RectF& dst, Filter f, const Shader* shader = nullptr) = 0;
  // The text on one line, the top-left corner of its line box at (x, y).
  virtual void DrawText(const Face& face, std::string_view text, float x, float y, Color c) = 0;
  // Limits drawing to the rectangle (intersected with the current limit) until PopClip.
  virtual void PushClip(const RectF& r) = 0;
  virtual void PopClip() = 0;
};

}  // namespace talvo::ui

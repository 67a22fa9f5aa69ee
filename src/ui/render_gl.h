// The drawing surface of the window over Dear ImGui's draw list and its
// OpenGL 3 renderer. Internal to the ui module; game loop thread only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <list>
#include <unordered_map>

#include "ui/surface.h"

namespace talvo::ui {

class GLSurface : public Surface {
 public:
  GLSurface();
  ~GLSurface() override;

  // Starts a frame of w x h surface pixels.
  void Begin(int w, int h);
  // Renders the frame into the current framebuffer of fbW x fbH pixels.
  void Render(int fbW, int fbH);

  int Width() const override { return w_; }
  int Height() const override { return h_; }
  void FillRect(float x, float y, float w, float h, Color c, bool antialias) override;
  void FillPath(std::span<const PointF> pts, Color c) override;
  void StrokePath(std::span<const PointF> pts, Color c, bool closed, const StrokeStyle& st) override;
  void FillCircle(Color c, float cx, float cy, float r) override;
  void DrawImage(const Image& img, float x, float y, Color tint) override;
  void DrawImageRect(const Image& img, const RectF& dst, Filter f) override;
  void DrawTexture(const Texture& tex, const RectF& dst, Filter f, const Shader* shader) override;
  void DrawText(const Face& face, std::string_view text, float x, float y, Color c) override;
  void PushClip(const RectF& r) override;
  void PopClip() override;

 private:
  // A CPU-drawn shape kept as an image while frames keep using it.
  struct Cached {
    Image img;
    int x0 = 0;
    int y0 = 0;
    long long used = 0;
  };
  void drawShape(std::vector<std::vector<PointF>> polys, Color c, uint64_t kind);
  uint32_t textureOf(const Image& img);
  void setFilter(uint32_t tex, Filter f);

  ImDrawListSharedData shared_;
  ImDrawList list_;
  int w_ = 0;
  int h_ = 0;
  long long frame_ = 0;
  std::unordered_map<uint64_t, Cached> shapes_;
  std::unordered_map<uint32_t, int> filters_;  // texture -> filter last set
};

// Creates the renderer's objects; false when the GL context lacks them.
bool initRenderer();
void shutdownRenderer();

}  // namespace talvo::ui

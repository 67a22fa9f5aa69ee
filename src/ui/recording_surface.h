// A drawing surface that records what is drawn on it, for tests of drawing
// code without a window. Test-only.
#pragma once

#include <string>
#include <vector>

#include "ui/surface.h"

namespace talvo::ui::testing {

// Nothing is rasterised: each recorded call adds one Op, in drawing order, for a test to compare.
class RecordingSurface : public Surface {
 public:
  // Parts that a call does not have are left value-initialised, such as the rectangle of a path or
  // the text of a shape.
  struct Op {
    std::string kind;  // "rect", "text", "image", ...
    RectF r;
    Color c;
    std::string text;
  };

  RecordingSurface(int w, int h) : w_(w), h_(h) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  void FillRect(float x, float y, float w, float h, Color c, bool) override { ops.push_back({"rect", {x, y, w, h}, c, {}}); }
  void FillPath(std::span<const PointF>, Color c) override { ops.push_back({"path", {}, c, {}}); }
  void StrokePath(std::span<const PointF>, Color c, bool, const StrokeStyle&) override {
    ops.push_back({"stroke", {}, c, {}});
  }
  void FillCircle(Color c, float cx, float cy, float r) override {
    // Kept as the bounding square: centre (10, 10) and radius 4 give {6, 6, 8, 8}.
    ops.push_back({"circle", {cx - r, cy - r, 2 * r, 2 * r}, c, {}});
  }
  void DrawImage(const Image& img, float x, float y, Color tint) override {
    ops.push_back({"image", {x, y, float(img.Width()), float(img.Height())}, tint, {}});
  }
  // Has the same kind as DrawImage, but takes its size from dst and records no tint.
  void DrawImageRect(const Image&, const RectF& dst, Filter) override { ops.push_back({"image", dst, {}, {}}); }
  void DrawTexture(const Texture&, const RectF& dst, Filter, const Shader*) override {
    ops.push_back({"texture", dst, {}, {}});
  }
  void DrawText(const Face&, std::string_view text, float x, float y, Color c) override {
    // Copies the text, since the view may not outlive the call. The size stays 0 because nothing
    // is measured.
    ops.push_back({"text", {x, y, 0, 0}, c, std::string(text)});
  }
  // Clips leave no trace, so recorded rectangles are unclipped.
  void PushClip(const RectF&) override {}
  void PopClip() override {}

  std::vector<Op> ops;

 private:
  int w_, h_;
};

}  // namespace talvo::ui::testing

// Images the window draws: RGBA pictures with anti-aliased vector drawing,
// shown through a GPU texture that the window makes on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/image.h"
#include "ui/color.h"

namespace talvo::ui {

struct PointF {
  float x = 0;
  float y = 0;
  bool operator==(const PointF&) const = default;
};

struct RectF {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const RectF&) const = default;
};

enum class LineCap { Butt, Round };
enum class LineJoin { Bevel, Round };

struct StrokeStyle {
  float width = 1;
  LineCap cap = LineCap::Round;
  LineJoin join = LineJoin::Round;
};

// An image of w x h pixels, transparent when made. Drawing changes the
// pixels; the window uploads them again before the next draw that shows
// them. Copies share nothing (deep). Images may be made and drawn into on
// any thread, and shown on the game loop's thread.
class Image {
 public:
  Image() = default;
  Image(int w, int h);
  explicit Image(base::RGBAImage pixels);
  ~Image();
  Image(const Image& o);
  Image& operator=(const Image& o);
  Image(Image&& o) noexcept;
  Image& operator=(Image&& o) noexcept;

  int Width() const { return pix_.Width(); }
  int Height() const { return pix_.Height(); }
  bool Empty() const { return pix_.Empty(); }
  const base::RGBAImage& Pixels() const { return pix_; }
  // The pixel at (x, y); transparent black outside the image.
  Color At(int x, int y) const;

  // The closed polygon through `pts`, filled by the non-zero rule.
  void FillPath(std::span<const PointF> pts, Color c);
  // Several polygons filled as one shape (their union, each by the non-zero rule).
  void FillPolygons(std::span<const std::vector<PointF>> polys, Color c);
  // The polyline through `pts` (closed when asked) with the given width, caps and joins.
  void StrokePath(std::span<const PointF> pts, Color c, bool closed, const StrokeStyle& st);
  // A regular 24-sided polygon inscribed in the circle, first vertex at angle 0.
  void FillCircle(Color c, float cx, float cy, float r);
  void FillRect(float x, float y, float w, float h, Color c);
  // Every pixel set to c (no blending).
  void Fill(Color c);

  // The GPU side, used by the window layer only: texture name and
  // whether the pixels changed since the last upload.
  struct Gpu {
    uint32_t tex = 0;
    bool dirty = true;
    uint64_t gen = 0;  // the GL context the texture belongs to
  };
  Gpu& gpu() const;

 private:
  void blendCoverage(const std::vector<float>& cov, int x0, int y0, int w, int h, Color c);

  base::RGBAImage pix_;
  mutable std::unique_ptr<Gpu> gpu_;
};

// The 24-sided polygon of FillCircle.
std::vector<PointF> circlePolygon(float cx, float cy, float r);

// The outline of a stroke as convex pieces whose union is the stroke.
std::vector<std::vector<PointF>> strokePieces(std::span<const PointF> pts, bool closed, const StrokeStyle& st);

// Coverage (0..1) of a shape given as polygons united, over the pixel grid of
// the rectangle (x0, y0, w, h); each polygon by the non-zero rule.
std::vector<float> rasterize(std::span<const std::vector<PointF>> polys, int x0, int y0, int w, int h);

// An icon function: the icon drawn at size x size pixels in a colour.
using IconFunc = std::function<Image(int size, Color c)>;

// A GPU texture the window owns outside every atlas, for pictures replaced
// often (the remote screen). Made and used on the game loop's thread only.
class Texture {
 public:
  Texture(int w, int h);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  int Width() const { return w_; }
  int Height() const { return h_; }
  // Copies the view's pixels (its size must be the texture's) into the texture.
  void Upload(const base::RGBAView& v);
  uint32_t id() const { return id_; }

 private:
  int w_ = 0;
  int h_ = 0;
  uint32_t id_ = 0;
  uint64_t gen_ = 0;
};

}  // namespace talvo::ui

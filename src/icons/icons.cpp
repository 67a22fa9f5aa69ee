/*
 * Draws each icon by scaling shapes to pixels and painting them on a fresh image. The icon
 * functions other than Star build a Grid, paint through its helpers and move the finished image
 * out; Star computes its points directly as fractions of the size. Painting order matters: a
 * cut-out is an opaque shape laid over what is already there, not a hole, so it comes after the
 * shape it cuts.
 */
#include "icons/icons.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace talvo::icons {

using ui::PointF;

Color cutoutColor(Color c) {
  // The factor 257 widens 8 bits to 16 (255 x 257 = 65,535). Alpha takes no part.
  long sum = (static_cast<long>(c.r) + c.g + c.b) * 257;
  return sum <= 98304 ? Color{255, 255, 255, 255} : Color{0, 0, 0, 255};
}

void fillPath(Image& img, std::span<const PointF> pts, Color c) { img.FillPath(pts, c); }

void strokePath(Image& img, std::span<const PointF> pts, Color c, bool closed, float width) {
  img.StrokePath(pts, c, closed, ui::StrokeStyle{width, ui::LineCap::Round, ui::LineJoin::Round});
}

void fillCircle(Image& img, Color c, float cx, float cy, float r) { img.FillCircle(c, cx, cy, r); }

namespace {

// Drawing on the 24-unit grid of an icon of `size` pixels.
struct Grid {
  Image img;
  // Pixels per grid unit: 0.75 at size 18, 2 at size 48.
  float s;
  Color col;
  Color cut;

  // Sizes below 1 count as 1, which keeps the image and the scale from being zero or negative.
  Grid(int size, Color c)
      : img(std::max(size, 1), std::max(size, 1)), s(static_cast<float>(std::max(size, 1)) / 24.f), col(c),
        cut(cutoutColor(c)) {}

  std::vector<PointF> pts(std::initializer_list<PointF> l) const {
    std::vector<PointF> v;
    for (PointF p : l) v.push_back({p.x * s, p.y * s});
    return v;
  }
  void poly(std::initializer_list<PointF> l) {
    auto v = pts(l);
    fillPath(img, v, col);
  }
  void stroke(std::initializer_list<PointF> l, float w, bool closed = false) {
    auto v = pts(l);
    strokePath(img, v, col, closed, w * s);
  }
  void strokeV(const std::vector<PointF>& units, float w, bool closed) {
    std::vector<PointF> v;
    for (PointF p : units) v.push_back({p.x * s, p.y * s});
    strokePath(img, v, col, closed, w * s);
  }
  void circle(float cx, float cy, float r, bool cutout = false) { fillCircle(img, cutout ? cut : col, cx * s, cy * s, r * s); }
  void rect(float x, float y, float w, float h, bool cutout = false) {
    img.FillRect(x * s, y * s, w * s, h * s, cutout ? cut : col);
  }
};

// Points of the quadratic curve from a to b with control point c, a excluded.
void quad(std::vector<PointF>& out, PointF a, PointF c, PointF b) {
  constexpr int kSteps = 24;
  // Starting at 1 leaves out a, so joined curves do not repeat their common point. Halfway, the
  // weights are 0.25, 0.5 and 0.25: Eye's upper curve has y = 3 + 2 + 3 = 8 there.
  for (int i = 1; i <= kSteps; i++) {
    float t = static_cast<float>(i) / kSteps;
    float u = 1 - t;
    out.push_back({u * u * a.x + 2 * u * t * c.x + t * t * b.x, u * u * a.y + 2 * u * t * c.y + t * t * b.y});
  }
}

}  // namespace

Image Home(int size, Color c) {
  Grid g(size, c);
  // One outline, with the door as a notch at x 10 to 14, so the door stays transparent.
  g.poly({{12, 3}, {2, 12}, {5, 12}, {5, 20}, {10, 20}, {10, 14}, {14, 14}, {14, 20}, {19, 20}, {19, 12}, {22, 12}});
  // A returned member is not moved implicitly; plain g.img would ask for a copy.
  return std::move(g.img);
}

Image Plus(int size, Color c) {
  Grid g(size, c);
  g.rect(10.5f, 4, 3, 16);
  g.rect(4, 10.5f, 16, 3);
  return std::move(g.img);
}

Image Settings(int size, Color c) {
  Grid g(size, c);
  g.circle(12, 12, 7);
  g.circle(12, 12, 3.5f, true);
  for (int k = 0; k < 8; k++) {
    double a = k * std::numbers::pi / 4;
    // Eight teeth centred 8.5 units out with radius 2 span 6.5 to 10.5, so they overlap the disc's
    // edge at 7 and stay clear of the hole at 3.5.
    g.circle(12 + 8.5f * static_cast<float>(std::cos(a)), 12 + 8.5f * static_cast<float>(std::sin(a)), 2);
  }
  return std::move(g.img);
}

Image Fullscreen(int size, Color c) {
  Grid g(size, c);
  g.stroke({{3, 8}, {3, 3}, {8, 3}}, 1.8f);
  g.stroke({{16, 3}, {21, 3}, {21, 8}}, 1.8f);
  g.stroke({{21, 16}, {21, 21}, {16, 21}}, 1.8f);
  g.stroke({{8, 21}, {3, 21}, {3, 16}}, 1.8f);
  return std::move(g.img);
}

Image Quality(int size, Color c) {
  Grid g(size, c);
  g.stroke({{4, 18}, {4, 6}}, 2);
  g.stroke({{10, 18}, {10, 10}}, 2);
  g.stroke({{16, 18}, {16, 4}}, 2);
  g.circle(4, 6, 2);
  g.circle(10, 10, 2);
  g.circle(16, 4, 2);
  return std::move(g.img);
}

Image Close(int size, Color c) {
  Grid g(size, c);
  g.stroke({{5, 5}, {19, 19}}, 2);
  g.stroke({{19, 5}, {5, 19}}, 2);
  return std::move(g.img);
}

Image Screenshot(int size, Color c) {
  Grid g(size, c);
  g.stroke({{3, 6}, {9, 6}, {11, 4}, {17, 4}, {19, 6}, {21, 6}, {21, 20}, {3, 20}, {3, 6}}, 1.6f, true);
  g.circle(12, 13, 4);
  g.circle(12, 13, 2.2f, true);
  return std::move(g.img);
}

Image Eye(int size, Color c) {
  Grid g(size, c);
  // quad leaves out its start, so the first corner is put in by hand.
  std::vector<PointF> outline{{2, 12}};
  quad(outline, {2, 12}, {12, 4}, {22, 12});
  quad(outline, {22, 12}, {12, 20}, {2, 12});
  g.strokeV(outline, 1.6f, true);
  g.circle(12, 12, 3);
  return std::move(g.img);
}

Image Presentation(int size, Color c) {
  Grid g(size, c);
  g.rect(2, 4, 20, 13);
  g.rect(3.5f, 5.5f, 17, 10, true);
  g.stroke({{8, 21}, {16, 21}}, 1.8f);
  g.stroke({{12, 17}, {12, 21}}, 1.8f);
  return std::move(g.img);
}

Image Trash(int size, Color c) {
  Grid g(size, c);
  g.stroke({{4, 6}, {20, 6}}, 1.6f);
  g.stroke({{6, 6}, {7, 20}, {17, 20}, {18, 6}}, 1.6f);
  g.stroke({{9, 3}, {15, 3}}, 1.6f);
  g.stroke({{10, 9}, {10, 17}}, 1.2f);
  g.stroke({{14, 9}, {14, 17}}, 1.2f);
  return std::move(g.img);
}

Image Star(int size, Color c) {
  int n = std::max(size, 1);
  Image img(n, n);
  float fn = static_cast<float>(n);
  PointF ctr{0.5f * fn, 0.5f * fn};
  std::vector<PointF> pts;
  // Outer points lie 72 degrees apart, starting straight up, with an inner point 36 degrees after
  // each; alternating them gives the ten outline points in order.
  for (int k = 0; k < 5; k++) {
    double ao = (-90.0 + k * 72.0) * std::numbers::pi / 180;
    double ai = (-54.0 + k * 72.0) * std::numbers::pi / 180;
    pts.push_back({ctr.x + 0.45f * fn * static_cast<float>(std::cos(ao)), ctr.y + 0.45f * fn * static_cast<float>(std::sin(ao))});
    pts.push_back({ctr.x + 0.19f * fn * static_cast<float>(std::cos(ai)), ctr.y + 0.19f * fn * static_cast<float>(std::sin(ai))});
  }
  // Ten triangles (centre, point i, point i + 1), filled as one shape.
  std::vector<std::vector<PointF>> tris;
  // The modulo joins the last point to the first. Separate fills could leave faint seams along the
  // shared anti-aliased edges.
  for (size_t i = 0; i < pts.size(); i++) tris.push_back({ctr, pts[i], pts[(i + 1) % pts.size()]});
  img.FillPolygons(tris, c);
  return img;
}

}  // namespace talvo::icons

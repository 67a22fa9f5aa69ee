/*
 * Draws anti-aliased shapes into RGBA pixels on the CPU and keeps track of the texture an image
 * has on the GPU. Circles, rectangles and strokes become polygons; FillPolygons clips their bounds
 * to the image, rasterize turns them into a coverage per pixel, and blendCoverage mixes the colour
 * in and marks the texture stale. An image may die on any thread, so it leaves its texture name
 * and context generation in a mutex-guarded queue that takeTextureDeletes empties.
 */
#include "ui/image.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

#include "ui/gpu_internal.h"

namespace talvo::ui {

namespace {

std::mutex g_delete_mu;
std::vector<std::pair<uint32_t, uint64_t>> g_deletes;
// Starts at 1, so the gen of 0 in a fresh Gpu matches no context.
std::atomic<uint64_t> g_generation{1};

// Vertical samples per pixel row; horizontal coverage is exact.
constexpr int kSubRows = 16;

struct Span {
  float a;
  float b;
};

// Spans of one polygon on the horizontal line y, by the non-zero rule.
void polygonSpans(const std::vector<PointF>& poly, float y, std::vector<Span>& out) {
  struct Cross {
    float x;
    int dir;
  };
  // Keeps its capacity between calls, as this runs for each polygon on each sample line;
  // thread_local because several threads may draw at once.
  thread_local std::vector<Cross> xs;
  xs.clear();
  size_t n = poly.size();
  for (size_t i = 0; i < n; i++) {
    PointF p = poly[i];
    PointF q = poly[(i + 1) % n];
    // A horizontal edge adds no crossing, and skipping it keeps the division for t away from zero.
    if (p.y == q.y) continue;
    int dir = 1;
    // Edges are turned to run towards larger y; dir remembers the original direction for the
    // winding count.
    if (p.y > q.y) {
      std::swap(p, q);
      dir = -1;
    }
    // Half-open in y: an edge covers [p.y, q.y).
    if (y < p.y || y >= q.y) continue;
    float t = (y - p.y) / (q.y - p.y);
    xs.push_back({p.x + t * (q.x - p.x), dir});
  }
  if (xs.size() < 2) return;
  std::sort(xs.begin(), xs.end(), [](const Cross& a, const Cross& b) { return a.x < b.x; });
  int wind = 0;
  float start = 0;
  for (const Cross& c : xs) {
    int before = wind;
    wind += c.dir;
    // A span opens when the winding leaves 0 and closes when it returns. Crossings at x 2, 5, 7, 9
    // with dir 1, 1, -1, -1 give wind 1, 2, 1, 0 and the single span 2 to 9.
    if (before == 0 && wind != 0) start = c.x;
    if (before != 0 && wind == 0 && c.x > start) out.push_back({start, c.x});
  }
}

}  // namespace

uint64_t glGeneration() { return g_generation.load(); }
void nextGlGeneration() { g_generation++; }

void queueTextureDelete(uint32_t tex, uint64_t gen) {
  std::lock_guard l(g_delete_mu);
  g_deletes.emplace_back(tex, gen);
}

std::vector<uint32_t> takeTextureDeletes() {
  std::vector<std::pair<uint32_t, uint64_t>> all;
  {
    std::lock_guard l(g_delete_mu);
    // The swap keeps the lock short and leaves the queue empty.
    all.swap(g_deletes);
  }
  std::vector<uint32_t> out;
  uint64_t now = glGeneration();
  // A name from an older context may by now belong to another texture in this one, so it must not
  // be returned.
  for (auto [t, g] : all)
    if (g == now) out.push_back(t);
  return out;
}

std::vector<float> rasterize(std::span<const std::vector<PointF>> polys, int x0, int y0, int w, int h) {
  // Negative sizes count as 0, so the product can't wrap to a huge allocation.
  std::vector<float> cov(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0), 0.f);
  if (w <= 0 || h <= 0) return cov;
  struct Box {
    float y0, y1;
  };
  std::vector<Box> boxes;
  boxes.reserve(polys.size());
  for (const auto& p : polys) {
    // An empty polygon keeps y0 above y1 and so is skipped on every sample line.
    Box b{INFINITY, -INFINITY};
    for (const PointF& pt : p) {
      b.y0 = std::min(b.y0, pt.y);
      b.y1 = std::max(b.y1, pt.y);
    }
    boxes.push_back(b);
  }
  std::vector<Span> spans;
  const float weight = 1.f / kSubRows;
  for (int row = 0; row < h; row++) {
    float* line = cov.data() + static_cast<size_t>(row) * w;
    for (int k = 0; k < kSubRows; k++) {
      // Samples lie in the middle of each sixteenth of a row: 0.03125, 0.09375 and so on up to
      // 0.96875 for row 0 with y0 = 0.
      float y = static_cast<float>(y0 + row) + (k + 0.5f) / kSubRows;
      spans.clear();
      for (size_t i = 0; i < polys.size(); i++) {
        if (y < boxes[i].y0 || y >= boxes[i].y1) continue;
        polygonSpans(polys[i], y, spans);
      }
      if (spans.empty()) continue;
      std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.a < b.a; });
      // Union of the spans, then exact coverage per pixel column.
      size_t i = 0;
      while (i < spans.size()) {
        float a = spans[i].a;
        float b = spans[i].b;
        // Spans that overlap or touch are merged before counting, so a pixel under two polygons
        // isn't counted twice: 1 to 4 and 3 to 6 become 1 to 6. This relies on the sort by a.
        size_t j = i + 1;
        while (j < spans.size() && spans[j].a <= b) b = std::max(b, spans[j++].b);
        i = j;
        a -= static_cast<float>(x0);
        b -= static_cast<float>(x0);
        a = std::max(a, 0.f);
        b = std::min(b, static_cast<float>(w));
        if (b <= a) continue;
        // With a = 1.25 and b = 3.5, ca is 1 and cb is 3, and the three columns get 0.75, 1 and
        // 0.5, each times weight.
        int ca = static_cast<int>(std::floor(a));
        int cb = static_cast<int>(std::ceil(b)) - 1;
        for (int c = ca; c <= cb && c < w; c++) {
          float l = std::max(a, static_cast<float>(c));
          float r = std::min(b, static_cast<float>(c + 1));
          if (r > l) line[c] += (r - l) * weight;
        }
      }
    }
  }
  // Rounding in the sums may go slightly past full coverage.
  for (float& v : cov) v = std::min(v, 1.f);
  return cov;
}

std::vector<PointF> circlePolygon(float cx, float cy, float r) {
  std::vector<PointF> p;
  p.reserve(24);
  for (int i = 0; i < 24; i++) {
    double a = 2 * std::numbers::pi * i / 24;
    p.push_back({cx + r * static_cast<float>(std::cos(a)), cy + r * static_cast<float>(std::sin(a))});
  }
  return p;
}

namespace {

std::vector<PointF> roundDisc(PointF c, float r) {
  // About six sides per pixel of radius, within limits: r = 5 gives 30, r = 1 gives 16 and r = 20
  // gives 64.
  int n = std::clamp(static_cast<int>(r * 6), 16, 64);
  std::vector<PointF> p;
  p.reserve(n);
  for (int i = 0; i < n; i++) {
    double a = 2 * std::numbers::pi * i / n;
    p.push_back({c.x + r * static_cast<float>(std::cos(a)), c.y + r * static_cast<float>(std::sin(a))});
  }
  return p;
}

}  // namespace

// Makes a quad per segment, then a disc or two triangles per join and a disc per round cap. The
// pieces overlap, so they must be filled in one FillPolygons call; filled one by one, a
// translucent colour would blend twice where they meet.
std::vector<std::vector<PointF>> strokePieces(std::span<const PointF> in, bool closed, const StrokeStyle& st) {
  std::vector<std::vector<PointF>> out;
  std::vector<PointF> pts(in.begin(), in.end());
  // A closed path that repeats its first point is closed by that last segment already.
  if (closed && pts.size() > 2 && pts.front() == pts.back()) pts.pop_back();
  size_t n = pts.size();
  if (n == 0) return out;
  const float hw = st.width / 2;
  // A single point has no direction: it becomes a dot with round caps and nothing with butt ones.
  if (n == 1) {
    if (st.cap == LineCap::Round) out.push_back(roundDisc(pts[0], hw));
    return out;
  }
  size_t segs = closed ? n : n - 1;
  // The vector across segment i, half the width long: (0,0) to (10,0) with width 4 gives (0,2). A
  // segment without length gives zero, which the loop below skips.
  auto normal = [&](size_t i) {
    PointF a = pts[i], b = pts[(i + 1) % n];
    float dx = b.x - a.x, dy = b.y - a.y;
    float len = std::hypot(dx, dy);
    if (len == 0) return PointF{0, 0};
    return PointF{-dy / len * hw, dx / len * hw};
  };
  for (size_t i = 0; i < segs; i++) {
    PointF a = pts[i], b = pts[(i + 1) % n];
    PointF nv = normal(i);
    if (nv.x == 0 && nv.y == 0) continue;
    out.push_back({{a.x + nv.x, a.y + nv.y}, {b.x + nv.x, b.y + nv.y}, {b.x - nv.x, b.y - nv.y}, {a.x - nv.x, a.y - nv.y}});
  }
  // Joins at the inner vertices (every vertex of a closed path).
  for (size_t v = 0; v < n; v++) {
    bool end = !closed && (v == 0 || v == n - 1);
    if (end) {
      if (st.cap == LineCap::Round) out.push_back(roundDisc(pts[v], hw));
      continue;
    }
    if (st.join == LineJoin::Round) {
      out.push_back(roundDisc(pts[v], hw));
    } else {
      // n1 belongs to the segment arriving at v, n2 to the one leaving. The gap is on the outer
      // side of the turn; making both triangles saves working out which side that is.
      PointF n1 = normal((v + n - 1) % n), n2 = normal(v);
      PointF p = pts[v];
      out.push_back({p, {p.x + n1.x, p.y + n1.y}, {p.x + n2.x, p.y + n2.y}});
      out.push_back({p, {p.x - n1.x, p.y - n1.y}, {p.x - n2.x, p.y - n2.y}});
    }
  }
  return out;
}

Image::Image(int w, int h) : pix_(w, h) {}
Image::Image(base::RGBAImage pixels) : pix_(std::move(pixels)) {}
Image::~Image() {
  if (gpu_ && gpu_->tex) queueTextureDelete(gpu_->tex, gpu_->gen);
}
// Takes the pixels only. Sharing the texture name would have both images queue it for deletion.
Image::Image(const Image& o) : pix_(o.pix_) {}
Image& Image::operator=(const Image& o) {
  // The copy is made first and then moved in, so the move assignment retires the old texture.
  if (this != &o) *this = Image(o);
  return *this;
}
// The moved-from image is left with a null gpu_, so its destructor queues nothing.
Image::Image(Image&& o) noexcept : pix_(std::move(o.pix_)), gpu_(std::move(o.gpu_)) {}
Image& Image::operator=(Image&& o) noexcept {
  if (this != &o) {
    // Has to happen before gpu_ is replaced, or the old texture's name would be lost.
    if (gpu_ && gpu_->tex) queueTextureDelete(gpu_->tex, gpu_->gen);
    pix_ = std::move(o.pix_);
    gpu_ = std::move(o.gpu_);
  }
  return *this;
}

Image::Gpu& Image::gpu() const {
  // A new Gpu starts dirty, so an image that was never drawn into still gets its first upload.
  if (!gpu_) gpu_ = std::make_unique<Gpu>();
  return *gpu_;
}

Color Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return Color{0, 0, 0, 0};
  const uint8_t* p = pix_.At(x, y);
  return Color{p[0], p[1], p[2], p[3]};
}

// Source-over blending with straight alpha. The rectangle must lie inside the image, as
// FillPolygons ensures by clipping.
void Image::blendCoverage(const std::vector<float>& cov, int x0, int y0, int w, int h, Color c) {
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      float cv = cov[static_cast<size_t>(y) * w + x];
      if (cv <= 0) continue;
      uint8_t* p = pix_.At(x0 + x, y0 + y);
      float sa = c.a / 255.f * cv;
      float da = p[3] / 255.f;
      float oa = sa + da * (1 - sa);
      // Nothing visible on either side; going on would divide by zero in mix.
      if (oa <= 0) continue;
      auto mix = [&](uint8_t s, uint8_t d) {
        // Opaque red at coverage 0.5 over opaque blue: sa is 0.5, oa is 1, and the pixel becomes
        // 128, 0, 128, 255.
        float v = (s * sa + d * da * (1 - sa)) / oa;
        return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      };
      p[0] = mix(c.r, p[0]);
      p[1] = mix(c.g, p[1]);
      p[2] = mix(c.b, p[2]);
      p[3] = static_cast<uint8_t>(std::clamp(std::lround(oa * 255), 0L, 255L));
    }
  }
  gpu().dirty = true;
}

void Image::FillPolygons(std::span<const std::vector<PointF>> polys, Color c) {
  if (Empty() || polys.empty()) return;
  float minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const auto& p : polys)
    for (const PointF& q : p) {
      minx = std::min(minx, q.x);
      miny = std::min(miny, q.y);
      maxx = std::max(maxx, q.x);
      maxy = std::max(maxy, q.y);
    }
  // Rounding outwards keeps partly covered edge pixels: x from 1.2 to 3.7 gives x0 = 1 and x1 = 4,
  // columns 1 to 3.
  int x0 = std::max(0, static_cast<int>(std::floor(minx)));
  int y0 = std::max(0, static_cast<int>(std::floor(miny)));
  int x1 = std::min(Width(), static_cast<int>(std::ceil(maxx)));
  int y1 = std::min(Height(), static_cast<int>(std::ceil(maxy)));
  if (x1 <= x0 || y1 <= y0) return;
  auto cov = rasterize(polys, x0, y0, x1 - x0, y1 - y0);
  blendCoverage(cov, x0, y0, x1 - x0, y1 - y0, c);
}

void Image::FillPath(std::span<const PointF> pts, Color c) {
  if (pts.size() < 3) return;
  std::vector<std::vector<PointF>> one{std::vector<PointF>(pts.begin(), pts.end())};
  FillPolygons(one, c);
}

void Image::StrokePath(std::span<const PointF> pts, Color c, bool closed, const StrokeStyle& st) {
  auto pieces = strokePieces(pts, closed, st);
  FillPolygons(pieces, c);
}

void Image::FillCircle(Color c, float cx, float cy, float r) {
  auto p = circlePolygon(cx, cy, r);
  FillPath(p, c);
}

void Image::FillRect(float x, float y, float w, float h, Color c) {
  // Drawn as a polygon, so fractional edges come out anti-aliased.
  PointF p[4] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  FillPath(p, c);
}

void Image::Fill(Color c) {
  for (int y = 0; y < Height(); y++)
    for (int x = 0; x < Width(); x++) {
      uint8_t* p = pix_.At(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  gpu().dirty = true;
}

}  // namespace talvo::ui

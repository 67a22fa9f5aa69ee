// RGBA pictures: 4 bytes per pixel in the memory order R, G, B, A, addressed
// through a rectangle and a row stride, as screen capture produces them and
// the viewer draws them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace talvo::base {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A rectangle with its minimum corner inclusive and its maximum exclusive.
struct Rect {
  Point min;
  Point max;

  // The rectangle (0, 0)-(w, h).
  static constexpr Rect Sized(int w, int h) { return Rect{{0, 0}, {w, h}}; }

  constexpr int Dx() const { return max.x - min.x; }
  constexpr int Dy() const { return max.y - min.y; }
  constexpr bool Empty() const { return min.x >= max.x || min.y >= max.y; }
  // The common part of both rectangles; an empty rectangle when they do not meet.
  constexpr Rect Intersect(const Rect& o) const {
    Rect r{{std::max(min.x, o.min.x), std::max(min.y, o.min.y)},
           {std::min(max.x, o.max.x), std::min(max.y, o.max.y)}};
    if (r.Empty()) return Rect{};
    return r;
  }
  bool operator==(const Rect&) const = default;
};

// A read-only view of RGBA pixels: `pix` is the pixel at the top-left corner of
// `rect`, and the rows are `stride` bytes apart. A view never owns its pixels.
struct RGBAView {
  const uint8_t* pix = nullptr;
  int stride = 0;
  Rect rect;

  int Width() const { return rect.Dx(); }
  int Height() const { return rect.Dy(); }
  // The pixel at (x, y), in the coordinates of `rect`.
  const uint8_t* At(int x, int y) const {
    return pix + static_cast<ptrdiff_t>(y - rect.min.y) * stride + static_cast<ptrdiff_t>(x - rect.min.x) * 4;
  }
  // The part of this view inside `r` (empty when they do not meet), sharing its pixels.
  RGBAView Sub(const Rect& r) const {
    RGBAView v;
    v.rect = rect.Intersect(r);
    if (v.rect.Empty()) return v;
    v.pix = At(v.rect.min.x, v.rect.min.y);
    v.stride = stride;
    return v;
  }
};

// An RGBA picture that owns its pixels, rows packed (stride = 4 x width).
// Copies are deep; a sub-picture is a view into it (SubImage).
class RGBAImage {
 public:
  RGBAImage() = default;
  // A picture of w x h pixels at (0, 0), every byte 0.
  RGBAImage(int w, int h) : RGBAImage(Rect::Sized(w, h)) {}
  // A picture covering `r`, every byte 0.
  explicit RGBAImage(const Rect& r) : RGBAImage(r, /*zero=*/true) {}

  // A picture of w x h pixels whose bytes are left unset, for producers that
  // write every byte anyway.
  static RGBAImage Uninitialized(int w, int h) { return RGBAImage(Rect::Sized(w, h), /*zero=*/false); }

  RGBAImage(const RGBAImage& o) : RGBAImage(o.rect_, /*zero=*/false) {
    if (size_) std::memcpy(pix_.get(), o.pix_.get(), size_);
  }
  RGBAImage& operator=(const RGBAImage& o) {
    if (this != &o) *this = RGBAImage(o);
    return *this;
  }
  RGBAImage(RGBAImage&& o) noexcept { swap(o); }
  RGBAImage& operator=(RGBAImage&& o) noexcept {
    RGBAImage(std::move(o)).swap(*this);
    return *this;
  }

  const Rect& Bounds() const { return rect_; }
  int Width() const { return rect_.Dx(); }
  int Height() const { return rect_.Dy(); }
  int Stride() const { return stride_; }
  bool Empty() const { return size_ == 0; }
  // The pixel bytes, from the top-left pixel on; Size() bytes in all.
  uint8_t* Pix() { return pix_.get(); }
  const uint8_t* Pix() const { return pix_.get(); }
  size_t Size() const { return size_; }
  // The pixel at (x, y), in the coordinates of Bounds().
  uint8_t* At(int x, int y) {
    return pix_.get() + static_cast<ptrdiff_t>(y - rect_.min.y) * stride_ +
           static_cast<ptrdiff_t>(x - rect_.min.x) * 4;
  }
  const uint8_t* At(int x, int y) const { return View().At(x, y); }

  RGBAView View() const { return RGBAView{pix_.get(), stride_, rect_}; }
  operator RGBAView() const { return View(); }
  // The part of the picture inside `r`, sharing its pixels (valid while the
  // picture lives and keeps its size).
  RGBAView SubImage(const Rect& r) const { return View().Sub(r); }

  void swap(RGBAImage& o) noexcept {
    std::swap(pix_, o.pix_);
    std::swap(size_, o.size_);
    std::swap(stride_, o.stride_);
    std::swap(rect_, o.rect_);
  }

 private:
  RGBAImage(const Rect& r, bool zero) {
    if (r.Empty()) return;
    rect_ = r;
    stride_ = 4 * r.Dx();
    size_ = static_cast<size_t>(stride_) * static_cast<size_t>(r.Dy());
    pix_ = zero ? std::make_unique<uint8_t[]>(size_) : std::make_unique_for_overwrite<uint8_t[]>(size_);
  }

  std::unique_ptr<uint8_t[]> pix_;
  size_t size_ = 0;
  int stride_ = 0;
  Rect rect_;
};

// Scales `src` to a dw x dh picture: into `dst` when it is one of that size
// at (0, 0), else into a new one.
using ScaleFunc = RGBAImage (*)(const RGBAView& src, int dw, int dh, RGBAImage dst);

// The process-wide picture scaler that the capture's downscaling uses when it
// is set. Set once during start-up, before any picture is scaled, and not
// changed afterwards (the box scaler of the yuv module: yuv::BoxScaleRGBAInto).
inline ScaleFunc ScaleRGBA = nullptr;

}  // namespace talvo::base

/*
 * Converts RGBA pictures to contiguous planar YUV buffers and back through libyuv, and scales RGBA
 * pictures with its box filter. The conversion functions only pick a libyuv routine and hand it to
 * toI420, toI444 or toRGBA, which check sizes, lay out the planes and report failure as an empty
 * result. Destinations travel by value, so a caller moves a buffer in and gets the same memory
 * back when it fits. Sharpening, where asked for, runs last on the finished RGBA picture.
 */
#include <libyuv.h>

#include "codec/codec.h"
#include "yuv/j444.h"
#include "yuv/pool.h"
#include "yuv/sharpen.h"
#include "yuv/yuv.h"

namespace talvo::yuv {
namespace {

// BoxScaleRGBAInto casts filterBox to libyuv's enum; a differing value would silently select
// another filter.
static_assert(filterBox == libyuv::kFilterBox);

using Bytes = std::vector<uint8_t>;

// libyuv's packed-to-planar and planar-to-packed signatures.
using PackedToPlanar = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
using PlanarToPacked = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int,
                               int, int);

bool hasPixels(const base::RGBAView& img) { return img.pix && img.Width() > 0 && img.Height() > 0; }

// `dst` with exactly `needed` bytes when its capacity allows, else a new buffer.
Bytes reuse(Bytes dst, size_t needed) {
  if (dst.capacity() >= needed) {
    // Resizing within the capacity does not reallocate. Old bytes stay in place until a converter
    // overwrites them.
    dst.resize(needed);
    return dst;
  }
  return Bytes(needed);
}

Bytes toI420(const base::RGBAView& img, Bytes dst, PackedToPlanar convert) {
  if (!hasPixels(img)) return reuse(std::move(dst), 0);
  const int w = img.Width(), h = img.Height();
  // For 5 x 3 the layout is 15 Y bytes, then U and V of 3 x 2 each at offsets 15 and 21, 27 bytes
  // in all.
  const codec::PlanarLayout l = codec::LayoutOf(w, h, codec::Chroma420);
  dst = reuse(std::move(dst), l.Size());
  uint8_t* p = dst.data();
  // A non-zero return empties the buffer, so callers detect failure by size 0, the same result as
  // for a picture without pixels.
  if (convert(img.pix, img.stride, p, w, p + l.UOffset(), l.cw, p + l.VOffset(), l.cw, w, h) != 0)
    dst.clear();
  return dst;
}

// Goes through a pooled scratch copy because the 4:4:4 converters passed in read B,G,R,A bytes
// while the picture holds R,G,B,A.
Bytes toI444(const base::RGBAView& img, Bytes dst, PackedToPlanar convert) {
  if (!hasPixels(img)) return reuse(std::move(dst), 0);
  const int w = img.Width(), h = img.Height();
  const codec::PlanarLayout l = codec::LayoutOf(w, h, codec::Chroma444);
  dst = reuse(std::move(dst), l.Size());
  auto argb = argbPool.Take(4 * l.YSize());
  uint8_t* p = dst.data();
  // The || stops at the first failure, so convert never reads a scratch buffer that was not
  // filled.
  if (libyuv::ABGRToARGB(img.pix, img.stride, argb.data(), 4 * w, w, h) != 0 ||
      convert(argb.data(), 4 * w, p, w, p + l.UOffset(), w, p + l.VOffset(), w, w, h) != 0)
    dst.clear();
  return dst;
}

base::RGBAImage toRGBA(std::span<const uint8_t> yuv, int w, int h, int chroma, PlanarToPacked convert,
                       base::RGBAImage dst = {}) {
  if (w < 1 || h < 1) return {};
  const codec::PlanarLayout l = codec::LayoutOf(w, h, chroma);
  // The buffer carries no dimensions, so this is the only guard against reading past its end.
  // Extra bytes are ignored: 8 x 8 in 4:4:4 is 192 bytes, and reading it as 9 x 8 needs 216 and is
  // refused.
  if (yuv.size() < l.Size()) return {};
  // Bounds are compared whole, so a picture of equal area but other sides is not reused.
  // Uninitialized pixels are fine here because a failed conversion drops the picture.
  base::RGBAImage img = dst.Bounds() == base::Rect::Sized(w, h) ? std::move(dst) : base::RGBAImage::Uninitialized(w, h);
  const uint8_t* p = yuv.data();
  if (convert(p, w, p + l.UOffset(), l.cw, p + l.VOffset(), l.cw, img.Pix(), img.Stride(), w, h) != 0)
    return {};
  return img;
}

base::RGBAImage sharpened(base::RGBAImage img, int strength256) {
  if (strength256 > 0) sharpen(img, strength256);
  return img;
}

#if defined(TALVO_LIBYUV_HAS_ARGBTOJ444)
constexpr PackedToPlanar kARGBToJ444 = libyuv::ARGBToJ444;
#else
constexpr PackedToPlanar kARGBToJ444 = argbToJ444;
#endif

}  // namespace

// libyuv names formats by little-endian word, so its ABGR is R,G,B,A in memory. Its J formats,
// used by the Full functions, are the full-range ones.
Bytes RGBAToI420Into(const base::RGBAView& img, Bytes dst) {
  return toI420(img, std::move(dst), libyuv::ABGRToI420);
}
Bytes RGBAToI420FullInto(const base::RGBAView& img, Bytes dst) {
  return toI420(img, std::move(dst), libyuv::ABGRToJ420);
}
Bytes RGBAToI444Into(const base::RGBAView& img, Bytes dst) {
  return toI444(img, std::move(dst), libyuv::ARGBToI444);
}
Bytes RGBAToI444FullInto(const base::RGBAView& img, Bytes dst) {
  return toI444(img, std::move(dst), kARGBToJ444);
}

base::RGBAImage I420ToRGBA(std::span<const uint8_t> i420, int w, int h) {
  return toRGBA(i420, w, h, codec::Chroma420, libyuv::I420ToABGR);
}
base::RGBAImage I420FullToRGBA(std::span<const uint8_t> i420, int w, int h) {
  return toRGBA(i420, w, h, codec::Chroma420, libyuv::J420ToABGR);
}
base::RGBAImage I444ToRGBA(std::span<const uint8_t> i444, int w, int h) {
  return toRGBA(i444, w, h, codec::Chroma444, libyuv::I444ToABGR);
}
base::RGBAImage I444FullToRGBA(std::span<const uint8_t> i444, int w, int h) {
  return toRGBA(i444, w, h, codec::Chroma444, libyuv::J444ToABGR);
}

base::RGBAImage I420ToRGBASharpenedN(std::span<const uint8_t> i420, int w, int h, int strength256) {
  return sharpened(I420ToRGBA(i420, w, h), strength256);
}
base::RGBAImage I420FullToRGBASharpenedN(std::span<const uint8_t> i420, int w, int h, int strength256) {
  return sharpened(I420FullToRGBA(i420, w, h), strength256);
}
base::RGBAImage I444ToRGBASharpenedN(std::span<const uint8_t> i444, int w, int h, int strength256) {
  return sharpened(I444ToRGBA(i444, w, h), strength256);
}
base::RGBAImage I444FullToRGBASharpenedN(std::span<const uint8_t> i444, int w, int h, int strength256) {
  return sharpened(I444FullToRGBA(i444, w, h), strength256);
}

base::RGBAImage I420ToRGBASharpenedInto(std::span<const uint8_t> i420, int w, int h, int strength256, base::RGBAImage dst) {
  return sharpened(toRGBA(i420, w, h, codec::Chroma420, libyuv::I420ToABGR, std::move(dst)), strength256);
}
base::RGBAImage I420FullToRGBASharpenedInto(std::span<const uint8_t> i420, int w, int h, int strength256,
                                            base::RGBAImage dst) {
  return sharpened(toRGBA(i420, w, h, codec::Chroma420, libyuv::J420ToABGR, std::move(dst)), strength256);
}
base::RGBAImage I444ToRGBASharpenedInto(std::span<const uint8_t> i444, int w, int h, int strength256, base::RGBAImage dst) {
  return sharpened(toRGBA(i444, w, h, codec::Chroma444, libyuv::I444ToABGR, std::move(dst)), strength256);
}
base::RGBAImage I444FullToRGBASharpenedInto(std::span<const uint8_t> i444, int w, int h, int strength256,
                                            base::RGBAImage dst) {
  return sharpened(toRGBA(i444, w, h, codec::Chroma444, libyuv::J444ToABGR, std::move(dst)), strength256);
}

base::RGBAImage BoxScaleRGBA(const base::RGBAView& src, int dw, int dh) { return BoxScaleRGBAInto(src, dw, dh, {}); }

// The box filter treats the four bytes of a pixel alike, so libyuv's ARGB scaler also serves
// R,G,B,A data.
base::RGBAImage BoxScaleRGBAInto(const base::RGBAView& src, int dw, int dh, base::RGBAImage into) {
  if (!hasPixels(src) || dw < 1 || dh < 1) return {};
  base::RGBAImage dst = into.Bounds() == base::Rect::Sized(dw, dh) ? std::move(into) : base::RGBAImage::Uninitialized(dw, dh);
  if (libyuv::ARGBScale(src.pix, src.stride, src.Width(), src.Height(), dst.Pix(), dst.Stride(), dw, dh,
                        static_cast<libyuv::FilterMode>(filterBox)) != 0)
    return {};
  return dst;
}

}  // namespace talvo::yuv

// The seam between the video codecs and the rest of the program: the encoder
// and decoder interfaces, the optional capabilities a concrete codec may offer
// on top of them, and the planar YUV layout that flows through both.
//
// The codec implementations (src/vp9, src/h264) build on these interfaces;
// the factories that choose between them are in codecs/factory.h, above them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace talvo::codec {

// Chroma codes, as returned by Encoder::InputChroma and in DecodedFrame::cs.
inline constexpr int Chroma420 = 0;  // chroma planes subsampled by 2 both ways
inline constexpr int Chroma444 = 1;  // chroma planes at full resolution

// The planar frame buffer: 8-bit samples, planes Y, U, V one after the other
// with no gap, each plane's rows tightly packed (stride = plane width).
// Limited range (BT.601) unless an encoder asks for full range (FullRanger) or
// a decoder reports it (RangeReporter). Negative sizes count as 0.
struct PlanarLayout {
  int w = 0, h = 0;    // Y plane
  int cw = 0, ch = 0;  // each of the U and V planes

  constexpr size_t YSize() const { return static_cast<size_t>(w) * static_cast<size_t>(h); }
  constexpr size_t ChromaSize() const { return static_cast<size_t>(cw) * static_cast<size_t>(ch); }
  constexpr size_t UOffset() const { return YSize(); }
  constexpr size_t VOffset() const { return YSize() + ChromaSize(); }
  // Total bytes of the buffer.
  constexpr size_t Size() const { return YSize() + 2 * ChromaSize(); }
};

// The layout of a w x h picture in the chroma layout `chroma` (Chroma444, or
// anything else for 4:2:0, where cw = (w+1)/2 and ch = (h+1)/2).
constexpr PlanarLayout LayoutOf(int w, int h, int chroma) {
  PlanarLayout l;
  l.w = w > 0 ? w : 0;
  l.h = h > 0 ? h : 0;
  if (chroma == Chroma444) {
    l.cw = l.w;
    l.ch = l.h;
  } else {
    l.cw = (l.w + 1) / 2;
    l.ch = (l.h + 1) / 2;
  }
  return l;
}

// Bytes of a planar buffer: w*h + 2*((w+1)/2)*((h+1)/2) for 4:2:0, 3*w*h for 4:4:4.
constexpr size_t PlanarSize(int w, int h, int chroma) { return LayoutOf(w, h, chroma).Size(); }

struct FrameSize {
  int w = 0;
  int h = 0;
  bool operator==(const FrameSize&) const = default;
};

// One encoded picture: an H.264 access unit in Annex B form, or the VP9 frame
// packets of the picture concatenated. Empty data means no output this time.
struct EncodedFrame {
  std::vector<uint8_t> data;
  bool isKey = false;
};

// One decoded picture in the planar layout LayoutOf(w, h, cs), owned by the
// caller. An empty frame (w = h = 0) means nothing to show yet.
struct DecodedFrame {
  std::vector<uint8_t> frame;
  int w = 0;
  int h = 0;
  int cs = Chroma420;
};

// A video encoder for one picture size; used by one task at a time. The
// destructor closes it.
class Encoder {
 public:
  virtual ~Encoder() = default;

  // Frees the native encoder; a second call does nothing.
  virtual void Close() = 0;
  // Encodes one planar picture of Size() in the layout of InputChroma(); a
  // shorter buffer is an error. `forceKey` asks for a keyframe; `durMs`
  // advances the presentation clock.
  virtual base::Result<EncodedFrame> Encode(std::span<const uint8_t> yuv, bool forceKey,
                                            int durMs) = 0;
  // Chroma444 when opened for 4:4:4 input, else Chroma420.
  virtual int InputChroma() const = 0;
  // New target bitrate in kbit/s, effective from the next picture.
  virtual base::Status SetBitrate(int kbps) = 0;
  // The picture size the encoder was created for.
  virtual FrameSize Size() const = 0;
};

// A video decoder; used by one task at a time. The destructor closes it.
class Decoder {
 public:
  virtual ~Decoder() = default;

  // Frees the native decoder; a second call does nothing.
  virtual void Close() = 0;
  // Decodes one encoded frame. Empty input, or input after which there is no
  // picture to show yet, gives an empty frame and no error.
  virtual base::Result<DecodedFrame> Decode(std::span<const uint8_t> data) = 0;
};

// Optional capabilities. Ask for one with Query<Capability>(encoder_or_decoder),
// which gives nullptr when the codec does not offer it.

// Static-screen refinement rate control.
class Refiner {
 public:
  virtual ~Refiner() = default;
  virtual base::Status SetRefine(bool on, int kbps) = 0;
};

// Crisp mode, used while frames stay well under their size budget.
class Crisper {
 public:
  virtual ~Crisper() = default;
  virtual base::Status SetCrisp(bool on, int kbps) = 0;
};

// An encoder that can aim its next keyframe at a size below the one its rate
// control would choose, at a lower quality, for a keyframe that must arrive
// soon more than it must look its best.
class KeyframeCapper {
 public:
  virtual ~KeyframeCapper() = default;
  // The next Encode, when it makes a keyframe, aims at about `bytes` at most;
  // any Encode clears the bound, and 0 clears it too.
  virtual void CapNextKeyframe(int bytes) = 0;
};

// The library encoder in use, for the log.
class EncoderNamer {
 public:
  virtual ~EncoderNamer() = default;
  virtual std::string Name() const = 0;
};

// Quantiser of the last encoded picture, -1 when not available.
class QReporter {
 public:
  virtual ~QReporter() = default;
  virtual int LastQ() const = 0;
};

// Whether the last refinement pass must be a keyframe.
class RefineKeyframer {
 public:
  virtual ~RefineKeyframer() = default;
  virtual bool RefineNeedsKey() const = 0;
};

// True when the encoder wants full-range input (BT.601, luma 0 to 255).
class FullRanger {
 public:
  virtual ~FullRanger() = default;
  virtual bool FullRangeInput() const = 0;
};

// Whether the last decoded picture is full range.
class RangeReporter {
 public:
  virtual ~RangeReporter() = default;
  virtual bool FullRange() const = 0;
};

// A decoder that writes its next pictures into a byte list given back by the
// caller once it is done with a picture, instead of a new one per picture.
class FrameRecycler {
 public:
  virtual ~FrameRecycler() = default;
  virtual void Recycle(std::vector<uint8_t> frame) = 0;
};

// The side of the square blocks in which an ActiveMapper is told where a
// picture changed, and the grid of them over a w x h picture (partial blocks
// at the right and bottom edges count as whole ones).
inline constexpr int ActiveBlockSize = 64;
struct BlockGrid {
  int cols = 0;
  int rows = 0;
  constexpr size_t Count() const { return static_cast<size_t>(cols) * static_cast<size_t>(rows); }
  bool operator==(const BlockGrid&) const = default;
};
constexpr BlockGrid BlocksOf(int w, int h) {
  return {w > 0 ? (w + ActiveBlockSize - 1) / ActiveBlockSize : 0,
          h > 0 ? (h + ActiveBlockSize - 1) / ActiveBlockSize : 0};
}

// An encoder that can encode only the blocks that changed and skip the others,
// whose decoded pixels then stay those of the previous picture.
class ActiveMapper {
 public:
  virtual ~ActiveMapper() = default;
  // The blocks of the next picture given to Encode that differ from the
  // previous one: BlocksOf(Size()) flags row by row, non-zero for a changed
  // block. An empty span, or one of another length, leaves every block active.
  // Holds for the next Encode only; a keyframe encodes every block whatever
  // the map says.
  virtual void SetActiveBlocks(std::span<const uint8_t> changed) = 0;
};

// The hardware decoding device type in use, empty in software.
class HardwareNamer {
 public:
  virtual ~HardwareNamer() = default;
  virtual std::string HardwareName() const = 0;
};

// The capability `Cap` of an encoder or decoder, or nullptr when not offered.
template <class Cap, class T>
Cap* Query(T& codec) {
  return dynamic_cast<Cap*>(&codec);
}
template <class Cap, class T>
const Cap* Query(const T& codec) {
  return dynamic_cast<const Cap*>(&codec);
}

}  // namespace talvo::codec

// VP9 over libvpx, tuned for screen content in real time: constant bitrate,
// no lag, cyclic-refresh adaptive quantisation, speed chosen from the picture
// size and a maximum quantiser chosen from the bits available per pixel. The
// encoder always takes full-range input.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "codec/codec.h"

namespace talvo::vp9 {

// Maximum quantiser while crisp mode is on.
inline constexpr int crispMaxQ = 20;

// What libvpx was last given for rate control, for the log and for tests.
struct RateControl {
  int kbps = 0;
  int minQ = 0;
  int maxQ = 0;
  int configSets = 0;  // configuration changes applied after opening
};

class Encoder final : public codec::Encoder,
                      public codec::Refiner,
                      public codec::Crisper,
                      public codec::QReporter,
                      public codec::FullRanger,
                      public codec::ActiveMapper,
                      public codec::KeyframeCapper {
 public:
  ~Encoder() override;

  void Close() override;
  // Errors: "vp9: buffer YUV corto (%d < %d)", "vp9: error codificando: %s".
  base::Result<codec::EncodedFrame> Encode(std::span<const uint8_t> yuv, bool forceKey,
                                           int durMs) override;
  int InputChroma() const override { return chroma444_ ? codec::Chroma444 : codec::Chroma420; }
  // Error: "vp9: error fijando bitrate %d"; libvpx keeps its previous settings.
  base::Status SetBitrate(int kbps) override;
  codec::FrameSize Size() const override { return {w_, h_}; }

  // On: quantisers 0..12 at kbps; off: 4..the normal maximum. Error:
  // "vp9: error reconfigurando rc (refine=%v, %d kbps)".
  base::Status SetRefine(bool on, int kbps) override;
  // On: maximum quantiser crispMaxQ; off: back to BaseMaxQ(). kbps plays no part.
  base::Status SetCrisp(bool on, int kbps) override;
  // Quantiser of the last picture on libvpx's 0..63 scale, -1 when unknown.
  int LastQ() const override;
  bool FullRangeInput() const override { return true; }
  // libvpx's active map for the next picture (skipped blocks keep their
  // pixels and get no loop filter); ignored by keyframes.
  void SetActiveBlocks(std::span<const uint8_t> changed) override;
  // Whether the last picture was encoded with an active map.
  bool ActiveMapApplied() const;
  // A keyframe of the next Encode gets a rate-control target of about `bytes`
  // (libvpx's keyframe cap, as a share of the frame budget at the bitrate and
  // frame rate now) and quantisers up to 56, past the normal limit; the frames
  // after it are encoded with the limits they had. How near the target the
  // keyframe comes depends on what rate control learnt from the keyframes
  // before it; a page dense with text stays well above it.
  void CapNextKeyframe(int bytes) override;

  // Sets the maximum quantiser (at most BaseMaxQ(), at least 1) with minimum 4
  // (or the maximum when that is lower); nothing is sent when libvpx has it
  // already. Error: "vp9: error fijando qmax %d".
  base::Status SetMaxQ(int maxQ);
  // The maximum quantiser chosen at creation (32, 36 or 44).
  int BaseMaxQ() const { return baseMaxQ_; }
  RateControl LastApplied() const;
  // The worker threads libvpx was opened with: the CPUs this process could
  // use at creation, at most 8.
  int Threads() const;

 private:
  friend base::Result<std::unique_ptr<Encoder>> NewEncoder(int, int, int, int, int, bool);
  class Native;
  Encoder(std::unique_ptr<Native> e, int w, int h, int fps, bool chroma444, int maxQ);

  std::unique_ptr<Native> e_;
  int w_ = 0;
  int h_ = 0;
  int fps_ = 30;
  bool chroma444_ = false;
  int keyCap_ = 0;  // bytes; 0 when the next keyframe has no cap of its own
  int baseMaxQ_ = 0;
  int curMaxQ_ = 0;
  int appliedMaxQ_ = 0;
};

// Opens a VP9 encoder. cpuUsed 5, 7, 8 or 9 sets the speed; 6 and anything
// else means automatic. Error: "vp9: no se pudo crear el encoder %dx%d".
base::Result<std::unique_ptr<Encoder>> NewEncoder(int w, int h, int kbps, int fps, int cpuUsed,
                                                  bool chroma444);

class Decoder final : public codec::Decoder, public codec::RangeReporter, public codec::FrameRecycler {
 public:
  ~Decoder() override;

  void Close() override;
  // Error: "vp9: error decodificando"; the decoder stays usable.
  base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t> data) override;
  bool FullRange() const override { return fullRange_; }
  void Recycle(std::vector<uint8_t> frame) override { spare_ = std::move(frame); }

 private:
  friend base::Result<std::unique_ptr<Decoder>> NewDecoder();
  class Native;
  explicit Decoder(std::unique_ptr<Native> d);

  std::unique_ptr<Native> d_;
  bool fullRange_ = false;
  std::vector<uint8_t> spare_;  // the picture bytes given back, filled by the next picture
};

// Opens a VP9 decoder. Error: "vp9: no se pudo crear el decoder".
base::Result<std::unique_ptr<Decoder>> NewDecoder();

// Tuning rules of the encoder, exposed for tests.
namespace internal {
// Speed value from the pixel count: 5 up to 2.1 Mpx, 6 up to 3.8, 7 up to 6, else 8.
int adaptiveCPUUsed(int w, int h);
// The speed value: cpuUsed when it is 5, 7, 8 or 9, otherwise automatic.
int chooseSpeed(int cpuUsed, int w, int h);
// 44, 36 or 32 from the thousandths of a bit per pixel (fps <= 0 counts as 30).
int adaptiveMaxQ(int w, int h, int kbps, int fps);
// log2 of the tile-column count: floor(log2 threads), capped at 4 from a
// width of 2560 up, else at 3.
int tileColumnsLog2(int threads, int w);
}  // namespace internal

}  // namespace talvo::vp9

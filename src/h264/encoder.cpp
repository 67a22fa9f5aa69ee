/*
 * Opens an H.264 encoder according to the environment's switches and feeds it planar pictures. The
 * layout that actually opened, not the one asked for, fixes how many bytes each encode demands.
 * Rate changes pass through the rate control, which works out the figure to write, and then go to
 * the native encoder if it is still open.
 */
#include "h264/encoder.h"

#include <cstdlib>

#include "base/format.h"
#include "h264/native_encoder.h"
#include "h264/switches.h"

namespace talvo::h264 {

int targetCQ() { return ParseCQ(std::getenv("TALVO_H264_CQ")); }

base::Result<std::unique_ptr<Encoder>> NewEncoder(int w, int h, int kbps, int fps, bool chroma444,
                                                  const EncoderNames& names) {
  const EncoderSwitches sw = EncoderSwitches::FromEnv();
  OpenParams p;
  p.w = w;
  p.h = h;
  p.kbps = kbps;
  p.fps = fps;
  p.forceCBR = sw.forceCBR;
  p.cq = targetCQ();
  p.nvencPreset = sw.nvencPreset;
  p.nvencAQ = sw.nvencAQ;
  p.extraOptions = names.extraOptions;

  std::unique_ptr<NativeEncoder> e;
  // 4:4:4 is a preference: if no listed encoder opens with it, e stays null and 4:2:0 is tried
  // with the other parameters unchanged.
  if (chroma444 && sw.try444) {
    p.chroma444 = true;
    e = NativeEncoder::New(names.yuv444, p);
  }
  if (!e) {
    p.chroma444 = false;
    e = NativeEncoder::New(names.yuv420, p);
  }
  if (!e) return base::Fail(base::Errorf("h264: no se pudo abrir ningún encoder %dx%d", w, h));
  const bool is444 = e->Chroma444();
  return std::make_unique<Encoder>(std::move(e), w, h, is444, kbps);
}

// rate_ reads the member e_, since the parameter e has been moved from; this relies on e_ being
// declared before rate_.
Encoder::Encoder(std::unique_ptr<NativeEncoder> e, int w, int h, bool chroma444, int kbps)
    : e_(std::move(e)),
      w_(w),
      h_(h),
      chroma444_(chroma444),
      rate_(e_ && e_->Quality() != 0, kbps) {}

Encoder::~Encoder() = default;

void Encoder::Close() { e_.reset(); }

base::Result<codec::EncodedFrame> Encoder::Encode(std::span<const uint8_t> yuv, bool forceKey,
                                                  int durMs) {
  // 64x48 in 4:2:0 needs 3072 + 2 * 768 = 4608 bytes; a longer buffer is accepted.
  const size_t needed = codec::PlanarSize(w_, h_, InputChroma());
  if (yuv.size() < needed)
    return base::Fail(base::Errorf("h264: buffer YUV corto (%d < %d)", yuv.size(), needed));
  codec::EncodedFrame out;
  if (!e_ || e_->Encode(yuv.data(), forceKey, durMs, &out.data, &out.isKey) < 0)
    return base::Fail(base::Error("h264: error codificando"));
  if (out.data.empty()) out.isKey = false;
  return out;
}

int Encoder::InputChroma() const { return chroma444_ ? codec::Chroma444 : codec::Chroma420; }

base::Status Encoder::SetBitrate(int kbps) {
  applyBitrate(rate_.SetBitrate(kbps));
  return {};
}

base::Status Encoder::SetRefine(bool /*on*/, int kbps) {
  applyBitrate(rate_.SetRefine(kbps));
  return {};
}

base::Status Encoder::SetCrisp(bool on, int kbps) {
  // No value means the library's rate stays as it is, as in quality mode.
  if (auto r = rate_.SetCrisp(on, kbps)) applyBitrate(*r);
  return {};
}

// A changed rate never fails from the caller's side; the library picks it up.
void Encoder::applyBitrate(int kbps) {
  if (e_) e_->SetBitrate(kbps);
}

std::string Encoder::Name() const {
  const std::string name = e_ ? e_->Name() : std::string();
  return name + (qualityRC() ? " (calidad)" : " (cbr)");
}

int Encoder::LastQ() const { return e_ ? e_->LastQ() : -1; }

bool Encoder::RefineNeedsKey() const { return rate_.RefineNeedsKey(); }

}  // namespace talvo::h264

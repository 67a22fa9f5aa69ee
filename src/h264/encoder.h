// The H.264 encoder over FFmpeg's hardware encoders (NVENC, AMF, Media
// Foundation), in a quality mode (NVENC) or a constant-bitrate mode.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "codec/codec.h"
#include "h264/native_encoder.h"
#include "h264/rate_control.h"

namespace talvo::h264 {

// The library encoders tried, in order of preference.
struct EncoderNames {
  std::vector<std::string> yuv420{"h264_nvenc", "h264_amf", "h264_mf"};
  std::vector<std::string> yuv444{"h264_nvenc"};
  // Private options set after the built-in ones of each encoder; none for
  // the encoders above, which come with their own.
  std::vector<PrivateOption> extraOptions;
};

class Encoder final : public codec::Encoder,
                      public codec::Refiner,
                      public codec::Crisper,
                      public codec::EncoderNamer,
                      public codec::QReporter,
                      public codec::RefineKeyframer {
 public:
  Encoder(std::unique_ptr<NativeEncoder> e, int w, int h, bool chroma444, int kbps);
  ~Encoder() override;

  void Close() override;
  base::Result<codec::EncodedFrame> Encode(std::span<const uint8_t> yuv, bool forceKey,
                                           int durMs) override;
  int InputChroma() const override;
  base::Status SetBitrate(int kbps) override;
  codec::FrameSize Size() const override { return {w_, h_}; }

  base::Status SetRefine(bool on, int kbps) override;
  base::Status SetCrisp(bool on, int kbps) override;
  // The library encoder with " (calidad)" in quality mode or " (cbr)".
  std::string Name() const override;
  int LastQ() const override;
  bool RefineNeedsKey() const override;

  bool InputChroma444() const { return chroma444_; }
  // The target bitrate and crisp state.
  const RateControl& Rate() const { return rate_; }
  // The open library encoder, nullptr after Close.
  const NativeEncoder* Native() const { return e_.get(); }

 private:
  bool qualityRC() const { return rate_.Quality(); }
  void applyBitrate(int kbps);

  std::unique_ptr<NativeEncoder> e_;
  int w_;
  int h_;
  bool chroma444_;
  RateControl rate_;
};

// Opens an encoder with the switches of the environment: 4:4:4 first when
// asked (unless TALVO_H264_444 is "0"), then 4:2:0, each trying `names` in
// order. "h264: no se pudo abrir ningún encoder %dx%d" when none opens.
base::Result<std::unique_ptr<Encoder>> NewEncoder(int w, int h, int kbps, int fps, bool chroma444,
                                                  const EncoderNames& names = EncoderNames{});

// The constant-quality target from TALVO_H264_CQ (16 unless 1..51).
int targetCQ();

}  // namespace talvo::h264

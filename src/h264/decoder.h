// The H.264 decoder over FFmpeg, with Direct3D 11 or DXVA2 hardware decoding
// where a device can be created, delivering only the newest picture.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "codec/codec.h"

namespace talvo::h264 {

class NativeDecoder;

class Decoder final : public codec::Decoder, public codec::HardwareNamer {
 public:
  Decoder(std::unique_ptr<NativeDecoder> d, std::string hw);
  ~Decoder() override;

  void Close() override;
  // A picture of 4:4:4 streams comes out as Chroma444, any other as Chroma420
  // (NV12 de-interleaved). "h264: error decodificando" on failure; the
  // decoder stays usable.
  base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t> data) override;
  // "d3d11va" or "dxva2", fixed at creation; empty in software.
  std::string HardwareName() const override { return hw_; }

 private:
  std::unique_ptr<NativeDecoder> d_;
  std::string hw_;
};

// Tries hardware decoding unless TALVO_NO_HWDEC is set to a non-empty value.
base::Result<std::unique_ptr<Decoder>> NewDecoder();
// Never tries hardware decoding.
base::Result<std::unique_ptr<Decoder>> NewDecoderSW();
// The shared body: "h264: no se pudo crear el decoder" when it fails to open.
base::Result<std::unique_ptr<Decoder>> newDecoder(bool allowHW);

}  // namespace talvo::h264

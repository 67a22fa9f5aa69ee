/*
 * Turns H.264 access units into packed planar pictures. The factories open a native decoder and
 * wrap it with the hardware name read once at creation. Each decode runs the native decoder first,
 * sizes the output from the dimensions and chroma it reports, and only then has the picture copied
 * out.
 */
#include "h264/decoder.h"

#include <mutex>
#include <new>

#include "base/log.h"
#include "h264/native_decoder.h"
#include "h264/switches.h"

namespace talvo::h264 {

base::Result<std::unique_ptr<Decoder>> newDecoder(bool allowHW) {
  std::unique_ptr<NativeDecoder> d = NativeDecoder::New(allowHW);
  if (!d) return base::Fail(base::Error("h264: no se pudo crear el decoder"));
  std::string hw = d->HwName();
  if (allowHW && hw.empty()) {
    static std::once_flag once;
    std::call_once(once, [] {
      base::LogLine(
          "h264: no hay dispositivo de decodificación por hardware (d3d11va, dxva2); se decodifica "
          "por software");
    });
  }
  return std::make_unique<Decoder>(std::move(d), std::move(hw));
}

base::Result<std::unique_ptr<Decoder>> NewDecoder() { return newDecoder(!NoHardwareDecoding()); }

base::Result<std::unique_ptr<Decoder>> NewDecoderSW() { return newDecoder(false); }

Decoder::Decoder(std::unique_ptr<NativeDecoder> d, std::string hw)
    : d_(std::move(d)), hw_(std::move(hw)) {}

Decoder::~Decoder() = default;

void Decoder::Close() { d_.reset(); }

base::Result<codec::DecodedFrame> Decoder::Decode(std::span<const uint8_t> data) {
  codec::DecodedFrame out;
  if (data.empty()) return out;
  int w = 0, h = 0, chroma = 0;
  // After Close this takes the same path as a library failure; empty input has already returned
  // above, so it still succeeds.
  const int r = d_ ? d_->Decode(data, &w, &h, &chroma) : -1;
  if (r < 0) return base::Fail(base::Error("h264: error decodificando"));
  // 1 means the input was accepted but gave no picture, as with parameter sets alone.
  if (r == 1) return out;
  out.cs = chroma == NativeDecoder::kPlanar444 ? codec::Chroma444 : codec::Chroma420;
  try {
    out.frame.resize(codec::PlanarSize(w, h, out.cs));
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error("h264: error decodificando"));
  }
  if (out.cs == codec::Chroma444)
    d_->CopyI444(out.frame.data());
  else
    d_->CopyI420(out.frame.data());
  out.w = w;
  out.h = h;
  return out;
}

}  // namespace talvo::h264

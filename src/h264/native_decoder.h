// The library layer under the H.264 Decoder: FFmpeg's H.264 decoder with
// optional Direct3D 11 / DXVA2 hardware decoding, tuned for the lowest delay.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace talvo::h264 {

class NativeDecoder {
 public:
  // Picture layouts reported by Decode.
  static constexpr int kPlanar420 = 0;
  static constexpr int kNV12 = 1;
  static constexpr int kPlanar444 = 2;

  // Opens the decoder; with allowHW it first attaches the first hardware
  // device that can be created (D3D11VA, then DXVA2) and otherwise runs in
  // software. nullptr when the decoder fails to open.
  static std::unique_ptr<NativeDecoder> New(bool allowHW);
  ~NativeDecoder();
  NativeDecoder(const NativeDecoder&) = delete;
  NativeDecoder& operator=(const NativeDecoder&) = delete;

  // The attached device type ("d3d11va", "dxva2"), "" in software.
  std::string HwName() const;

  // Decodes one access unit and keeps only the newest picture it released.
  // 0 with the picture's size and layout, 1 when there is no picture, -1 on error.
  int Decode(std::span<const uint8_t> data, int* w, int* h, int* chroma);

  // Copy the picture of the last successful Decode tightly into `dst`
  // (3·w·h bytes, or w·h + 2·((w+1)/2)·((h+1)/2) bytes).
  void CopyI444(uint8_t* dst) const;
  void CopyI420(uint8_t* dst) const;

  struct State;

 private:
  explicit NativeDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace talvo::h264

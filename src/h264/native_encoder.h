// The library layer under the H.264 Encoder: opens FFmpeg encoders by name,
// configures them for low-latency screen streaming and turns one planar
// picture into one access unit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::h264 {

inline constexpr int kProfileHigh = 100;
inline constexpr int kProfileConstrainedBaseline = 578;
inline constexpr int kProfileHigh444Predictive = 244;

// 1 (quality mode) for an NVENC encoder unless CBR is forced, else 0 (CBR mode).
int QualityRC(std::string_view encoderName, bool forceCBR);

// One private option set on a library encoder before it opens.
struct PrivateOption {
  std::string key;
  std::string value;
  bool operator==(const PrivateOption&) const = default;
};

// The private options for the named encoder, in the order they are set.
// Encoders other than NVENC and AMF get none.
std::vector<PrivateOption> LowLatencyOptions(std::string_view encoderName, int quality, int cq,
                                             std::string_view nvencPreset, int nvencAQ);

struct OpenParams {
  int w = 0;
  int h = 0;
  int kbps = 0;
  int fps = 0;
  bool forceCBR = false;
  int cq = 16;
  bool chroma444 = false;
  std::string nvencPreset = "p6";
  int nvencAQ = 4;
  std::vector<PrivateOption> extraOptions;
};

// One open library encoder with its input frame and output packet.
class NativeEncoder {
 public:
  // Tries `names` in order and keeps the first encoder that opens; names the
  // linked library lacks are skipped. nullptr when none opens (nothing stays
  // allocated then).
  static std::unique_ptr<NativeEncoder> New(const std::vector<std::string>& names,
                                            const OpenParams& p);
  ~NativeEncoder();
  NativeEncoder(const NativeEncoder&) = delete;
  NativeEncoder& operator=(const NativeEncoder&) = delete;

  // The library encoder in use, e.g. "h264_nvenc".
  std::string Name() const;
  // Writes kbps into the open context: the constant rate (CBR mode only),
  // the maximum rate and the buffer size. 0.
  int SetBitrate(int kbps);
  // 1 in quality mode, 0 in CBR mode.
  int Quality() const;
  bool Chroma444() const;
  // Quantiser of the last packet: 0 before the first, -1 when a packet had
  // no quality statistic.
  int LastQ() const;
  // Presentation time in ms of the next picture.
  int Pts() const;
  // The rates now written into the context, in bit/s.
  int64_t BitRate() const;
  int64_t MaxRate() const;

  // Encodes one planar picture of the opened size and layout, read in place.
  // 0 with *out empty when the encoder produced nothing yet; -1 on failure.
  int Encode(const uint8_t* yuv, bool forceKey, int durMs, std::vector<uint8_t>* out, bool* isKey);

 private:
  struct State;
  explicit NativeEncoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace talvo::h264
